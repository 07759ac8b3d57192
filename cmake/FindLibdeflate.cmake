# Finds libdeflate (Debian: libdeflate-dev; for Windows, the library that
# scripts/build-windows.sh cross-builds from the Debian source).
#
# Defines Libdeflate_FOUND, Libdeflate_VERSION and the imported target
# Libdeflate::Libdeflate. Its header declares nothing for import from a DLL
# unless LIBDEFLATE_DLL is defined, so the static library needs no flag.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(PC_Libdeflate QUIET libdeflate)
endif()

find_path(Libdeflate_INCLUDE_DIR libdeflate.h HINTS ${PC_Libdeflate_INCLUDE_DIRS})
# The static archive where there is one: one shared library less for the
# loader at every start.
find_library(Libdeflate_LIBRARY NAMES libdeflate.a deflate HINTS ${PC_Libdeflate_LIBRARY_DIRS})

if(Libdeflate_INCLUDE_DIR AND EXISTS "${Libdeflate_INCLUDE_DIR}/libdeflate.h")
  file(STRINGS "${Libdeflate_INCLUDE_DIR}/libdeflate.h" _libdeflate_version
       REGEX "^#define LIBDEFLATE_VERSION_STRING[ \t]+\"[^\"]*\"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" Libdeflate_VERSION "${_libdeflate_version}")
  unset(_libdeflate_version)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libdeflate
  REQUIRED_VARS Libdeflate_LIBRARY Libdeflate_INCLUDE_DIR
  VERSION_VAR Libdeflate_VERSION)

if(Libdeflate_FOUND AND NOT TARGET Libdeflate::Libdeflate)
  add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED)
  set_target_properties(Libdeflate::Libdeflate PROPERTIES
    IMPORTED_LOCATION "${Libdeflate_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Libdeflate_INCLUDE_DIR}")
endif()
mark_as_advanced(Libdeflate_INCLUDE_DIR Libdeflate_LIBRARY)
