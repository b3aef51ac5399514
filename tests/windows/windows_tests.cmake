# The Windows side of the tests: included by tests/CMakeLists.txt in the
# Windows build only, whose programs CTest runs under Wine.

# The oracles are Linux programs: the Windows test programs get the same
# interface without them (oracle_win32.cpp), so that a test needing one says
# it is skipped.
list(REMOVE_ITEM TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/oracle.cpp)
list(APPEND TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/oracle_win32.cpp)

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

# Programs whose every test starts from a card that mkfs.fat made or checks
# one with mtools or fsck.fat: they run on the Linux side in full; here they
# are built and listed as not run, with this reason.
set(NUVRA_LINUX_ORACLE_REASON "every case needs mkfs.fat, mtools or fsck.fat, Linux programs; the Linux run covers it")
set(NUVRA_LINUX_ORACLE_PROGRAMS
    api/fs_api_test
    check/cut_card_test
    check/damaged_card_test
    check/repair_cut_test
    dir/fault_sweep_test
    dir/power_cut_test
    dir/tree_ops_test
    file/data_window_test
    file/entry_moves_test
    file/growth_test
    file/memory_test
    file/mtools_round_trip_test
    file/write_back_test
    oracle/fs_model_test
    oracle/fs_mtools_test
    oracle/grown_directory_test
    oracle/random_model_test
    oracle/tree_mtools_test)

# Tests of other programs left out under Windows (gtest filters), each for
# its reason.
# Windows keeps a deleted file that is still open until its last handle goes
# and puts no other file at its path meanwhile: an image removed and put back,
# or replaced, while the device has it open cannot happen there.
set(NUVRA_WINDOWS_SKIP_corvane/media_test
    "Changes/LostImageTest.*/RemovedAndPutBack*:Changes/LostImageTest.*/Replaced*:LostMediumTest.AMediaTestWithNoRequestSinceProbesTheMedium:LostMediumTest.AReadAfterARiddenMediaTestProbes")
# UTF-8 literals: the ANSI code page under Wine is 1252 (text_win32_test.cpp
# covers it).
set(NUVRA_WINDOWS_SKIP_dir/lookup_test "Search.NonAsciiLongNamesFoldCase")
set(NUVRA_WINDOWS_SKIP_dir/name_search_test "NameSearch.FoldsCaseBeyondAsciiAndKeepsTheLimitsOfTheCodePageForm")
set(NUVRA_WINDOWS_SKIP_dir/names_test
    "BuildLongEntries.CodePageTextBecomesUtf16:BuildLongEntries.LengthLimitsAndRefusals")
# 8.3 names from code page 850 are decoded to UTF-8 (oem_code_page.h), which
# code page 1252 does not fold.
set(NUVRA_WINDOWS_SKIP_platform/oem_code_page_test "OemNameToUtf8.LettersFoldWithTheirOtherCase")
# Runs cat, a POSIX program.
set(NUVRA_WINDOWS_SKIP_oracle/support_test "RunTest.*")

function(nuvra_adapt_test name)
  if(name MATCHES "^windows/(.*)$")  # these load or call the DLLs themselves
    add_dependencies(windows_${CMAKE_MATCH_1} nuvra corvane)
  endif()
  if(name IN_LIST NUVRA_LINUX_ORACLE_PROGRAMS)
    # The program is built; the test only says why it does not run it.
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  elseif(DEFINED NUVRA_WINDOWS_SKIP_${name})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${NUVRA_WINDOWS_SKIP_${name}}")
  endif()
endfunction()

# localtime_r, as the tests call it, from MinGW's own <time.h>.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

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
