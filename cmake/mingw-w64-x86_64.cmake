# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix). The posix thread model is the one whose
# libstdc++ has std::thread and std::mutex.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTARVEX_DEPS_PREFIX=build-windows/deps/prefix
#
# TARVEX_DEPS_PREFIX (relative to the source folder, or absolute) is where
# the libraries that Debian ships no Windows build of (GoogleTest,
# libdeflate, libspng) were installed after being cross-built from their
# Debian sources; scripts/build-windows.sh does that.
# Programs built here run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest and the test discovery run the .exe files on this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEX_MINGW_TRIPLE}-windres)

# The toolchain file is read again for every try_compile; the prefix has to
# reach those runs too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_DEPS_PREFIX)
if(NOT TARVEX_DEPS_PREFIX AND DEFINED ENV{TARVEX_DEPS_PREFIX})
  set(TARVEX_DEPS_PREFIX "$ENV{TARVEX_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_MINGW_TRIPLE})
if(TARVEX_DEPS_PREFIX)
  get_filename_component(TARVEX_DEPS_PREFIX "${TARVEX_DEPS_PREFIX}" ABSOLUTE)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TARVEX_DEPS_PREFIX}")
endif()
# Headers and libraries only from the Windows roots; programs (wine, groff)
# from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# tarvex.exe has to run on a Windows machine with nothing installed: the
# archives of zlib and the other libraries, never their DLL import
# libraries, and the compiler's own runtimes (libgcc, libstdc++,
# winpthread) linked in. Only system DLLs remain. CMake's MinGW platform
# file, read after this one, prefers import libraries; the override file is
# read after it.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Without Wine the programs are built all the same, only not run here.
find_program(TARVEX_WINE wine)
if(TARVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
