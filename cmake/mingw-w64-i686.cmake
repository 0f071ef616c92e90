# 32-bit Windows, the programs' own target; tests under Debian's 32-bit wine
# (package wine32, architecture i386).
set(FORKBENCH_MINGW_PROCESSOR i686)
set(FORKBENCH_WINE_LAUNCHER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
