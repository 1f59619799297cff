# Builds the fetched libtiff source as a static, position-independent library
# with hidden symbols, at configure time, so that its generated headers
# (tif_config.h, tiffconf.h) exist before any of our units is compiled.
#
# Every optional codec is set explicitly: the schemes this project carries
# (Deflate, JPEG, PixarLog) and old-style JPEG are OFF, so that without our
# registration those schemes fail, and every machine builds the same library
# whatever -dev packages it happens to have.

set(LIBTIFF_SRC "${PIXL_FETCH_DIR}/libtiff-src")
if(NOT EXISTS "${LIBTIFF_SRC}/.fetched")
  execute_process(
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-libtiff.sh" "${PIXL_FETCH_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libtiff's source could not be fetched")
  endif()
endif()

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
  -Djpeg=OFF -Dold-jpeg=OFF -Djpeg12=OFF
  -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF
  -Dccitt=ON -Dpackbits=ON -Dlzw=ON -Dthunder=ON -Dnext=ON -Dlogluv=ON -Dmdi=ON
  -Dtiff-opengl=OFF -Dsphinx=OFF)
string(SHA1 LIBTIFF_ARGS_HASH "${LIBTIFF_ARGS}")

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

file(READ "${LIBTIFF_SRC}/.fetched" LIBTIFF_DEBIAN_VERSION)
string(STRIP "${LIBTIFF_DEBIAN_VERSION}" LIBTIFF_DEBIAN_VERSION)

add_library(bundled_tiff STATIC IMPORTED GLOBAL)
set_target_properties(bundled_tiff PROPERTIES
  IMPORTED_LOCATION "${LIBTIFF_BUILD}/libtiff/libtiff.a")
# The generated headers come first, so that no system tiffconf.h (which
# declares the codecs we carry as built in) can be picked up.
set(LIBTIFF_INCLUDE_DIRS "${LIBTIFF_BUILD}/libtiff" "${LIBTIFF_SRC}/libtiff")
# Debian's test images travel with the fetched tree.
set(LIBTIFF_TEST_IMAGES "${LIBTIFF_SRC}/test/images")

include(${CMAKE_CURRENT_LIST_DIR}/LibtiffVersionNote.cmake)
pixl_libtiff_version_note("${LIBTIFF_DEBIAN_VERSION}" "")
