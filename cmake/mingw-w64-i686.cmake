# Cross build for 32-bit Windows with Debian's MinGW-w64 (POSIX threads
# model, so that std::thread works); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the programs then need no MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian puts the 32-bit launcher outside PATH (package wine32, architecture i386).
find_program(FORKBENCH_WINE wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(FORKBENCH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FORKBENCH_WINE})
endif()
