# Read by CMake after its MinGW platform rules (see mingw-w64-x86_64.cmake):
# libraries are found as static archives only, never as the import library
# of a DLL that a Windows machine would lack.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
