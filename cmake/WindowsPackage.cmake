# What the Windows release holds: tarvex.exe, the README and the manual
# page as plain text with Windows line ends, at the top of one folder.
# `cmake --build . --target package` makes tarvex-VERSION-win64.zip of it.
find_program(TARVEX_GROFF groff REQUIRED)
set(manual_text ${PROJECT_BINARY_DIR}/tarvex.txt)
add_custom_command(OUTPUT ${manual_text}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${TARVEX_GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/tarvex.1
          -DOUTPUT=${manual_text} -P ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/tarvex.1 ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
  COMMENT "Formatting the manual page as text")
add_custom_target(manual_text ALL DEPENDS ${manual_text})

# The release carries no symbols: under half the size.
target_link_options(tarvex PRIVATE $<$<CONFIG:Release>:-s>)
install(TARGETS tarvex RUNTIME DESTINATION .)
# The tool's own licence, and the notices of the libraries linked into the
# exe (zlib, libdeflate, libspng), whose licences ask that they travel with
# it: scripts/build-windows.sh leaves their texts in the deps prefix.
set(notices ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
file(WRITE ${notices} "tarvex.exe contains the following libraries, linked statically.\n")
foreach(library zlib libdeflate libspng)
  set(text_file ${TARVEX_DEPS_PREFIX}/share/licenses/${library}.txt)
  if(NOT EXISTS ${text_file})
    message(FATAL_ERROR "No licence text for ${library} at ${text_file} (run scripts/build-windows.sh)")
  endif()
  file(READ ${text_file} text)
  file(APPEND ${notices} "\n==== ${library} ====\n\n${text}")
endforeach()
install(FILES README.md LICENSE ${manual_text} ${notices} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME tarvex-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
