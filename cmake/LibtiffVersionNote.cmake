# Says so when the bundled libtiff is built from an older Debian source than
# the system's installed libtiff6: Debian's later revisions are mostly
# security fixes, which rastpak then lacks. Only a message; the build goes on.
#
# Included by Libtiff.cmake after the fetch, or run on its own (the tests do):
#   cmake -DPIXL_BUNDLED_LIBTIFF=4.5.0-6+deb12u4 [-DPIXL_INSTALLED_LIBTIFF=...]
#         -P cmake/LibtiffVersionNote.cmake
# Without PIXL_INSTALLED_LIBTIFF, dpkg-query tells the installed version; no
# libtiff6 installed, or no dpkg, means nothing to compare with.

function(pixl_libtiff_version_note bundled installed)
  if(NOT installed)
    execute_process(COMMAND dpkg-query -W "-f=\${Version}" libtiff6
      OUTPUT_VARIABLE installed ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      return()
    endif()
  endif()
  string(STRIP "${installed}" installed)
  if(NOT installed OR NOT bundled)
    return()
  endif()
  execute_process(COMMAND dpkg --compare-versions "${bundled}" lt "${installed}"
    RESULT_VARIABLE older ERROR_QUIET)
  if(older EQUAL 0)
    message(WARNING
      "The bundled libtiff is built from Debian's tiff source ${bundled}, older "
      "than the installed libtiff6 ${installed}: the fixes Debian made in "
      "between are not in rastpak. The archive served no newer source when it "
      "was fetched; to try again, remove ${PIXL_FETCH_DIR}/libtiff-src and "
      "build. The build goes on.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(PIXL_FETCH_DIR build/fetch)
  pixl_libtiff_version_note("${PIXL_BUNDLED_LIBTIFF}" "${PIXL_INSTALLED_LIBTIFF}")
endif()
