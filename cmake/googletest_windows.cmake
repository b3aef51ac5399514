# GoogleTest for the Windows tests, built from the sources Debian's
# libgtest-dev ships (/usr/src/googletest) with the cross compiler.
set(NUVRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${NUVRA_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${NUVRA_GTEST_SOURCE}: apt-get install libgtest-dev")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${NUVRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Its own build file names the targets GTest::gtest and GTest::gtest_main.
