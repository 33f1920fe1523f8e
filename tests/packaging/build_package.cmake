# Builds the package of the build tree BUILD_DIR into OUT with CPack (the packaging tests'
# fixture). Without dpkg-deb there is no Debian package to build: OUT is left empty.
#   cmake -DCPACK=<cpack> -DBUILD_DIR=<build tree> -DOUT=<directory> -P build_package.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
find_program(dpkg_deb dpkg-deb)
if(NOT dpkg_deb)
  message(STATUS "dpkg-deb not found: no package built")
  return()
endif()
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT}" --config "${BUILD_DIR}/CPackConfig.cmake"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 110)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()
