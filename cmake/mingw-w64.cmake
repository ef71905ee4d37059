# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, so std::thread and std::mutex work).
#
#   cmake -S tests/windows -B build-wine -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Binaries are linked statically, so they run under wine (or on a bare Windows) without the
# MinGW runtime DLLs next to them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(packsync_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${packsync_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${packsync_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${packsync_mingw}-windres)

# Look for libraries and headers of the target only, never the build machine's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${packsync_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Lets CTest (and gtest_discover_tests) run the .exe files on the build machine.
find_program(PACKSYNC_WINE wine)
if(PACKSYNC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PACKSYNC_WINE})
endif()
