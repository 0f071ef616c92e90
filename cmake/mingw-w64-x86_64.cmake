# 64-bit Windows; tests under Debian's wine64.
set(FORKBENCH_MINGW_PROCESSOR x86_64)
set(FORKBENCH_WINE_LAUNCHER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
