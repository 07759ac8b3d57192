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
install(FILES README.md ${manual_text} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME tarvex-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
