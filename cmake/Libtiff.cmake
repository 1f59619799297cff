# Builds the fetched libtiff source as a static, position-independent library
# with hidden symbols, at configure time, so that its generated headers
# (tif_config.h, tiffconf.h) exist before any of our units is compiled.
#
# Every optional codec is set explicitly, so that every machine builds the
# same library whatever -dev packages it happens to have: the schemes this
# project carries (Deflate, JPEG, PixarLog) are OFF, so that without our
# registration they fail; every other scheme the library knows is ON, linked
# against Debian's libraries. Our patches (patches/libtiff) keep the codec
# table's entries for our schemes "not configured" and let old-style JPEG
# and LERC build on libjpeg and zlib alone.

set(LIBTIFF_SRC "${PIXL_FETCH_DIR}/libtiff-src")
if(NOT EXISTS "${LIBTIFF_SRC}/.fetched")
  execute_process(
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-libtiff.sh" "${PIXL_FETCH_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libtiff's source could not be fetched")
  endif()
endif()

file(GLOB LIBTIFF_PATCHES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/patches/libtiff/*.patch")
list(SORT LIBTIFF_PATCHES)
execute_process(
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/patch-libtiff.sh" "${LIBTIFF_SRC}"
          "${CMAKE_SOURCE_DIR}/patches/libtiff"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "our patches could not be applied to libtiff's source")
endif()
set(LIBTIFF_PATCH_TEXT "")
foreach(p ${LIBTIFF_PATCHES})
  file(READ "${p}" text)
  string(APPEND LIBTIFF_PATCH_TEXT "${text}")
endforeach()

set(LIBTIFF_BUILD "${CMAKE_BINARY_DIR}/libtiff-build")
set(LIBTIFF_C_FLAGS "-fvisibility=hidden ${PIXL_SANITIZE_FLAGS} ${PIXL_LIBTIFF_EXTRA_FLAGS}")
set(LIBTIFF_ARGS
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  "-DCMAKE_C_FLAGS=${LIBTIFF_C_FLAGS}"
  -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF
  -Dtiff-install=OFF -Dcxx=OFF -Dld-version-script=OFF
  -Dzlib=OFF -Dlibdeflate=OFF -Dpixarlog=OFF
  -Djpeg=OFF -Djpeg12=OFF -Dold-jpeg=ON
  -Djbig=ON -Dlerc=ON -Dlzma=ON -Dzstd=ON -Dwebp=ON
  -Dccitt=ON -Dpackbits=ON -Dlzw=ON -Dthunder=ON -Dnext=ON -Dlogluv=ON -Dmdi=ON
  -Dtiff-opengl=OFF -Dsphinx=OFF)
# A changed patch rebuilds the library as a changed option does.
string(SHA1 LIBTIFF_ARGS_HASH "${LIBTIFF_ARGS}${LIBTIFF_PATCH_TEXT}")

if(NOT EXISTS "${LIBTIFF_BUILD}/libtiff/libtiff.a"
   OR NOT LIBTIFF_ARGS_HASH STREQUAL "${PIXL_LIBTIFF_BUILT_HASH}")
  message(STATUS "Building the bundled libtiff in ${LIBTIFF_BUILD}")
  file(MAKE_DIRECTORY "${LIBTIFF_BUILD}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${LIBTIFF_SRC}" -B "${LIBTIFF_BUILD}" ${LIBTIFF_ARGS}
    OUTPUT_FILE "${LIBTIFF_BUILD}/configure.log"
    ERROR_FILE "${LIBTIFF_BUILD}/configure.log"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring libtiff failed, see ${LIBTIFF_BUILD}/configure.log")
  endif()
  include(ProcessorCount)
  ProcessorCount(ncpu)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build "${LIBTIFF_BUILD}" --target tiff -j ${ncpu}
    OUTPUT_FILE "${LIBTIFF_BUILD}/build.log"
    ERROR_FILE "${LIBTIFF_BUILD}/build.log"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building libtiff failed, see ${LIBTIFF_BUILD}/build.log")
  endif()
  set(PIXL_LIBTIFF_BUILT_HASH "${LIBTIFF_ARGS_HASH}" CACHE INTERNAL "")
endif()

# The library's configuration drops a codec whose library it does not find
# without a word: what it settled on is checked, so that a machine missing a
# -dev package fails here instead of building a library that reads less.
file(READ "${LIBTIFF_BUILD}/libtiff/tiffconf.h" _conf)
file(READ "${LIBTIFF_BUILD}/libtiff/tif_config.h" _private)
string(APPEND _conf "${_private}")
foreach(codec OJPEG JBIG LERC LZMA ZSTD WEBP)
  if(NOT _conf MATCHES "#define ${codec}_SUPPORT")
    message(FATAL_ERROR "the bundled libtiff was configured without ${codec}: "
      "is its -dev package installed (scripts/setup-deps.sh)? See ${LIBTIFF_BUILD}/configure.log")
  endif()
endforeach()
foreach(codec JPEG ZIP PIXARLOG LIBDEFLATE)
  if(_conf MATCHES "#define ${codec}_SUPPORT")
    message(FATAL_ERROR "the bundled libtiff was configured with its own ${codec} support")
  endif()
endforeach()

file(READ "${LIBTIFF_SRC}/.fetched" LIBTIFF_DEBIAN_VERSION)
string(STRIP "${LIBTIFF_DEBIAN_VERSION}" LIBTIFF_DEBIAN_VERSION)

add_library(bundled_tiff STATIC IMPORTED GLOBAL)
# The libraries of the schemes it decodes itself come with it, for every
# object that links it: old-style JPEG (libjpeg), LERC (liblerc, with zlib
# and zstd underneath), JBIG, LZMA, ZSTD and WebP.
set(LIBTIFF_CODEC_LIBS)
foreach(lib jpeg z Lerc jbig lzma zstd webp)
  find_library(LIBTIFF_CODEC_${lib} NAMES ${lib} REQUIRED)
  list(APPEND LIBTIFF_CODEC_LIBS ${LIBTIFF_CODEC_${lib}})
endforeach()
set_target_properties(bundled_tiff PROPERTIES
  IMPORTED_LOCATION "${LIBTIFF_BUILD}/libtiff/libtiff.a"
  INTERFACE_LINK_LIBRARIES "${LIBTIFF_CODEC_LIBS};m")
# The generated headers come first, so that no system tiffconf.h (which
# declares the codecs we carry as built in) can be picked up.
set(LIBTIFF_INCLUDE_DIRS "${LIBTIFF_BUILD}/libtiff" "${LIBTIFF_SRC}/libtiff")
# Debian's test images travel with the fetched tree.
set(LIBTIFF_TEST_IMAGES "${LIBTIFF_SRC}/test/images")

include(${CMAKE_CURRENT_LIST_DIR}/LibtiffVersionNote.cmake)
pixl_libtiff_version_note("${LIBTIFF_DEBIAN_VERSION}" "")
