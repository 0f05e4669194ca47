# A capture stopped and started again while other threads are inside the
# module: RECORD (a list separated by |) must exit with 0, every stop having
# written its capture whole, and HOST (with its launcher) must decode the
# last CAPTURE to its clean end.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" record "${RECORD}")
string(REPLACE "|" ";" host "${HOST}")
file(REMOVE ${CAPTURE})
execute_process(COMMAND ${record} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS ${CAPTURE})
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${out}\n${err}")
endif()
execute_process(COMMAND ${host} --decode ${CAPTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
if(NOT status EQUAL 0 OR NOT out MATCHES "\n  it ends where ")
  message(FATAL_ERROR "the decode (status ${status}) of the last capture:\n${out}\n${err}")
endif()
message(STATUS "${out}")
