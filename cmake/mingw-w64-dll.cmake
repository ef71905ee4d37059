# Cross build of the Windows program and its libraries with Debian's MinGW-w64: the program is a
# set of DLLs (packsync.exe, program.dll, faultpost.dll, the libraries'), so the C++ runtime is one
# shared DLL too rather than a copy in each, and every DLL allocates and throws through the same one.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-dll.cmake -DPACKSYNC_WINDOWS_PREFIX=/the/libraries
#
# PACKSYNC_WINDOWS_PREFIX (scripts/windows-build sets it) is the prefix of the libraries built for
# Windows; it is searched besides the MinGW-w64 system folder.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "")
set(CMAKE_FIND_ROOT_PATH /usr/${packsync_mingw} ${PACKSYNC_WINDOWS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PACKSYNC_WINDOWS_PREFIX)
# The libraries' build runs no Windows programs; the tests run through wine themselves.
unset(CMAKE_CROSSCOMPILING_EMULATOR)
