// How a function that takes a printf format is declared, so that the
// compiler checks each call's arguments against the format: MinGW builds
// use MinGW's own printf (it knows %zu and prints numbers as glibc does;
// see CMakeLists.txt), whose formats are GNU's, not Microsoft's.
#pragma once

#if defined(__MINGW32__)
#define TARVEX_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define TARVEX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
