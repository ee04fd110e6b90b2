# Cross build for Windows x86-64 with Debian's MinGW-w64 g++ (posix thread
# model, for std::thread and std::mutex). TARNOVAL_WINDOWS_DEPS is the prefix
# scripts/windows.sh builds the dependencies into; it and the MinGW sysroot
# are the only places libraries, headers and packages are found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT TARNOVAL_WINDOWS_DEPS AND DEFINED ENV{TARNOVAL_WINDOWS_DEPS})
  set(TARNOVAL_WINDOWS_DEPS $ENV{TARNOVAL_WINDOWS_DEPS})
endif()
# try_compile projects read this file again and need the same answer.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNOVAL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${TARNOVAL_WINDOWS_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the .exe carries its libraries. (The Windows
# platform files put .dll.a first after this file is read, so the finders
# are told one by one; the dependency prefix holds only static archives.)
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config reads only the cross prefix's .pc files.
if(TARNOVAL_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARNOVAL_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# One file to copy: libgcc, libstdc++ and winpthread linked in, only system
# DLLs left to load.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs carry no DWARF symbols, which no Windows tool reads.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
