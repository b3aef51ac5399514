# 32-bit Windows with the MinGW-w64 cross compiler of the posix thread model
# (std::thread and std::mutex need it).  Everything the compiler brings
# (libstdc++, libgcc, winpthread) is linked in statically, so the DLLs and the
# programs need nothing beyond the system's own DLLs.  Programs built here run
# under Wine when the tests run (scripts/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(NUVRA_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${NUVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NUVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NUVRA_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${NUVRA_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${NUVRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
