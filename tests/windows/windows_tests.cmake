# The Windows side of the tests: included by tests/CMakeLists.txt in the
# Windows build only, whose programs CTest runs under Wine.

# The oracles are Linux programs: the Windows test programs run them on the
# Linux side of Wine through oracle_runner.sh (oracle_win32.cpp), on the same
# image files.
list(REMOVE_ITEM TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/oracle_posix.cpp)
list(APPEND TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/oracle_win32.cpp)
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/oracle_win32.cpp
  PROPERTIES COMPILE_DEFINITIONS "NUVRA_ORACLE_RUNNER=\"${CMAKE_CURRENT_SOURCE_DIR}/windows/oracle_runner.sh\"")

# Test programs of the POSIX platform files alone (UTF-8 text, lock files,
# TZ, file modes and owners, fork, flock); their Windows counterparts stand in
# tests/windows/.
set(NUVRA_POSIX_ONLY_TESTS
    ${CMAKE_CURRENT_SOURCE_DIR}/api/card_lock_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/corvane/device_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/dos_clock_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/named_semaphore_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/text_test.cpp)

set(NUVRA_EXTRA_TEST_SUITES windows)

# Tests of other programs left out under Windows (gtest filters), each for
# its reason.
# Windows keeps a deleted file that is still open until its last handle goes
# and puts no other file at its path meanwhile: an image removed and put back,
# or replaced, while the device has it open cannot happen there.
set(NUVRA_WINDOWS_SKIP_corvane/media_test
    "Changes/LostImageTest.*/RemovedAndPutBack*:Changes/LostImageTest.*/Replaced*:LostMediumTest.AMediaTestWithNoRequestSinceProbesTheMedium:LostMediumTest.AReadAfterARiddenMediaTestProbes")
# The case fold on Windows is the system's simple mapping (LCMapStringW in
# the invariant locale, upper then lower), which under Wine folds neither
# final sigma to sigma nor long s to s, as the Linux fold does.
set(NUVRA_WINDOWS_SKIP_dir/name_search_test "NameSearch.FoldsCaseBeyondAsciiAndKeepsTheLimitsOfTheCodePageForm")

# The shared tests spell their names in UTF-8, as Linux text is: their
# programs run with UTF-8 as the ANSI code page (a manifest setting since
# Windows 10 1903, and Wine's).  The programs of tests/windows/ keep the
# system's code page (1252 under Wine), whose cases they hold.
enable_language(RC)
set(NUVRA_UTF8_RC ${CMAKE_CURRENT_BINARY_DIR}/utf8_code_page.rc)
file(WRITE ${NUVRA_UTF8_RC} "1 24 \"${CMAKE_CURRENT_SOURCE_DIR}/windows/utf8_code_page.manifest\"\n")

function(nuvra_adapt_test name)
  if(name MATCHES "^windows/(.*)$")  # these load or call the DLLs themselves
    add_dependencies(windows_${CMAKE_MATCH_1} nuvra corvane)
  else()
    string(REPLACE "/" "_" target ${name})
    target_sources(${target} PRIVATE ${NUVRA_UTF8_RC})
  endif()
  if(DEFINED NUVRA_WINDOWS_SKIP_${name})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${NUVRA_WINDOWS_SKIP_${name}}")
  endif()
endfunction()

# localtime_r, as the tests call it, from MinGW's own <time.h>.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# The OEM code page of 8.3 names in three more of Wine's locales than
# CTest's own (en-US, OEM 437): each sets the program's code pages.
foreach(locale en_GB ru_RU ja_JP)
  add_test(NAME windows/oem_code_page_win32_test_${locale} COMMAND windows_oem_code_page_win32_test)
  set_tests_properties(windows/oem_code_page_win32_test_${locale} PROPERTIES ENVIRONMENT "LC_ALL=${locale}.UTF-8"
                                                                            TIMEOUT 300)
endforeach()

# The smoke round trip through the DLL, checked by the Linux oracles.
add_executable(nuvra_dll_smoke ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_smoke.cpp)
target_compile_options(nuvra_dll_smoke PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(nuvra_dll_smoke PRIVATE nuvra)  # through NUVRA.lib, the import library
add_test(NAME windows/dll_smoke
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_smoke_test.sh $<TARGET_FILE:nuvra_dll_smoke>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows/dll_smoke PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The shipped DLLs' export and import tables, read with objdump on this side:
# Corvane.dll's thirteen functions in their order, and no test interface.
add_test(NAME windows/dll_exports
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_exports_test.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:corvane>
                 $<TARGET_FILE:nuvra>)

# Loads and unloads of the DLLs with LoadLibrary and FreeLibrary, and a
# process that ends while its threads are inside calls.
add_executable(nuvra_dll_lifetime ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_lifetime.cpp)
target_compile_options(nuvra_dll_lifetime PRIVATE -Wall -Wextra -Wpedantic)
target_include_directories(nuvra_dll_lifetime PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(nuvra_dll_lifetime nuvra corvane)
add_test(NAME windows/dll_lifetime
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_lifetime_test.sh $<TARGET_FILE:nuvra_dll_lifetime>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows/dll_lifetime PROPERTIES TIMEOUT 600)

# Names matched character by character and one lock per card, through the
# DLL, on a card of mkfs.fat and mcopy checked again by fsck.fat and mtools.
add_executable(nuvra_dll_names ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_names.cpp)
target_compile_options(nuvra_dll_names PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(nuvra_dll_names PRIVATE nuvra)
add_test(NAME windows/dll_names
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_names_test.sh $<TARGET_FILE:nuvra_dll_names>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows/dll_names PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# 8.3 names in the OEM code page of Wine's locale (932 and 866) through the
# DLL, on cards of mkfs.fat and mcopy in that code page, checked again by
# mdir in it and by fsck.fat.
add_executable(nuvra_dll_oem_names ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_oem_names.cpp)
target_compile_options(nuvra_dll_oem_names PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
target_link_libraries(nuvra_dll_oem_names PRIVATE nuvra)
add_test(NAME windows/dll_oem_names
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_oem_names_test.sh $<TARGET_FILE:nuvra_dll_oem_names>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows/dll_oem_names PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# The smoke round trip through \\.\X: on a loop device (root only).
add_test(NAME windows/loop_device
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/loop_device_test.sh $<TARGET_FILE:nuvra_dll_smoke>
                 ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_smoke_test.sh)
set_tests_properties(windows/loop_device PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)

# The README's two C programs: through the import library and through
# LoadLibrary.
add_executable(nuvra_readme_import ${CMAKE_CURRENT_SOURCE_DIR}/windows/readme/through_import_library.c)
target_link_libraries(nuvra_readme_import PRIVATE nuvra)
add_executable(nuvra_readme_load ${CMAKE_CURRENT_SOURCE_DIR}/windows/readme/through_load_library.c)
target_include_directories(nuvra_readme_load PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(nuvra_readme_load nuvra)
foreach(program nuvra_readme_import nuvra_readme_load)
  target_compile_options(${program} PRIVATE -Wall -Wextra -Wpedantic)
endforeach()
add_test(NAME windows/readme_programs
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/readme/readme_programs_test.sh
                 $<TARGET_FILE:nuvra_readme_import> $<TARGET_FILE:nuvra_readme_load> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows/readme_programs PROPERTIES TIMEOUT 300)
