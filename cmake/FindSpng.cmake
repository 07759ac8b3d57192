# Finds libspng (Debian: libspng-dev; for Windows, the static library that
# scripts/build-windows.sh cross-builds from the Debian source).
#
# Defines Spng_FOUND, Spng_VERSION and the imported target Spng::Spng, which
# brings zlib along. On Windows its header declares every function for
# import from a DLL unless SPNG_STATIC is defined; the target defines it
# when the library found is the static one.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(PC_Spng QUIET spng)
endif()

find_path(Spng_INCLUDE_DIR spng.h HINTS ${PC_Spng_INCLUDE_DIRS})
# libspng's own CMake build names its static library spng_static.
find_library(Spng_LIBRARY NAMES spng spng_static HINTS ${PC_Spng_LIBRARY_DIRS})

if(Spng_INCLUDE_DIR AND EXISTS "${Spng_INCLUDE_DIR}/spng.h")
  file(STRINGS "${Spng_INCLUDE_DIR}/spng.h" _spng_version REGEX "^#define SPNG_VERSION_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
         Spng_VERSION "${_spng_version}")
  unset(_spng_version)
endif()

find_package(ZLIB QUIET)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Spng
  REQUIRED_VARS Spng_LIBRARY Spng_INCLUDE_DIR ZLIB_FOUND
  VERSION_VAR Spng_VERSION)

if(Spng_FOUND AND NOT TARGET Spng::Spng)
  add_library(Spng::Spng UNKNOWN IMPORTED)
  set_target_properties(Spng::Spng PROPERTIES
    IMPORTED_LOCATION "${Spng_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Spng_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  if(Spng_LIBRARY MATCHES "\\.a$")
    set_property(TARGET Spng::Spng APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC)
    if(NOT WIN32)
      set_property(TARGET Spng::Spng APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)
    endif()
  endif()
endif()
mark_as_advanced(Spng_INCLUDE_DIR Spng_LIBRARY)
