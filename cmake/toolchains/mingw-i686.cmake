# Cross build for 32-bit x86 Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
# Member functions are __thiscall there, as Microsoft's compiler makes them.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(QUORVEX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
