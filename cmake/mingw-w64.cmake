# Cross build for Windows with Debian's MinGW-w64 (POSIX threads model, so
# that std::thread works); tests run under Wine. Included by the toolchain
# file of each target, which sets FORKBENCH_MINGW_PROCESSOR (x86_64, i686)
# and FORKBENCH_WINE_LAUNCHER (wine64, wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${FORKBENCH_MINGW_PROCESSOR})
set(triplet ${FORKBENCH_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the programs then need no MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian puts Wine's launchers outside PATH.
find_program(FORKBENCH_WINE ${FORKBENCH_WINE_LAUNCHER} PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(FORKBENCH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FORKBENCH_WINE})
endif()
