# Formats the manual page as plain ASCII text with CRLF line ends, for the
# Windows release (no pager or man there).
#
#   cmake -DGROFF=groff -DPAGE=tarvex.1 -DOUTPUT=tarvex.txt -P manual-text.cmake
#
# -P-cbou: no escape sequences, bold, underline or overstrike; -rHY=0: no
# words broken at line ends.
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 ${PAGE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR warnings)
  message(FATAL_ERROR "groff failed on ${PAGE} (${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
