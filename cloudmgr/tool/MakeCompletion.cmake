# Fills the bash completion template with the command's own table of
# commands, options and value words:
#   cmake -DTOOL=<cloudmgr-store> -DTEMPLATE=<completion.bash.in>
#         -DOUTPUT=<file> -P MakeCompletion.cmake
execute_process(COMMAND ${TOOL} --completion-table
  OUTPUT_VARIABLE CLOUDMGR_STORE_TABLE
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR CLOUDMGR_STORE_TABLE STREQUAL "")
  message(FATAL_ERROR "${TOOL} --completion-table failed (${rc})")
endif()
# The table goes into a single-quoted shell word.
if(CLOUDMGR_STORE_TABLE MATCHES "'")
  message(FATAL_ERROR "the completion table holds a quote")
endif()
string(STRIP "${CLOUDMGR_STORE_TABLE}" CLOUDMGR_STORE_TABLE)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
