# Cross-compiles vx for 64-bit Windows with mingw-w64's POSIX-thread compilers
# (std::thread and std::mutex need them). scripts/build-windows.sh passes
# VX_MINGW_PREFIX, where OpenSSL and libfyaml were built for this target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the dependency prefix only, never from the
# build machine's /usr (glibc's headers would be taken for the target's).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${VX_MINGW_PREFIX} /usr/${VX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs (console virtual-terminal modes among them). Objects with
# Beast's templates exceed the PE/COFF limit of 32k sections without -mbig-obj.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj")
# One file to copy: the C and C++ runtimes and winpthread go into vx.exe,
# without its symbol tables (a quarter of the file otherwise).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
