# Renders a man page as plain text for Windows, the help file the installer
# puts beside the programs:
#   cmake -DVMC_GROFF=groff -DVMC_PAGE=x.1 -DVMC_TEXT=x.txt -P help-text.cmake
# UTF-8 with a byte-order mark and CRLF line ends, so that Notepad of every
# Windows shows it whole; no bold or underline by overstriking, no hyphens
# put in by the line breaking (a word stays searchable).
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND ${VMC_GROFF} -man -Tutf8 -rHY=0 -P-cbou -ww ${VMC_PAGE}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _text ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT _err STREQUAL "")
    message(FATAL_ERROR "help-text: groff on ${VMC_PAGE} failed (${_rc}):\n${_err}")
endif()
string(REPLACE "\n" "\r\n" _text "${_text}")
string(ASCII 239 187 191 _bom)
file(WRITE ${VMC_TEXT} "${_bom}${_text}")
