# The Windows side of the tests: included by tests/CMakeLists.txt in the
# Windows build only, whose programs CTest runs under Wine.

# The oracles are Linux programs: the Windows test programs get the same
# interface without them (oracle_win32.cpp), so that a test needing one says
# it is skipped.
list(REMOVE_ITEM TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/oracle.cpp)
list(APPEND TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/oracle_win32.cpp)

# Test programs of the POSIX platform files alone; their Windows
# counterparts stand in tests/windows/.
set(NUVRA_POSIX_ONLY_TESTS
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/text_test.cpp)

set(NUVRA_EXTRA_TEST_SUITES windows)
