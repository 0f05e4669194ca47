# A capture started while another thread is inside the module's poll: RECORD
# (a list separated by |) writes CAPTURE, begun inside that poll; HOST (with
# its launcher) must decode it naming the begun calls, and replay
# it as identical (the files read from FIRMWARE), saying that they were not
# made again.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" record "${RECORD}")
string(REPLACE "|" ";" host "${HOST}")
file(REMOVE ${CAPTURE})
execute_process(COMMAND ${record} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS ${CAPTURE})
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${out}\n${err}")
endif()
set(begun "slot 0 (device_poll) on thread 1, write_done on thread 1")

execute_process(COMMAND ${host} --decode ${CAPTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
string(FIND "${out}" "\n  begun before the capture (only their returns are in it): ${begun}\n" at)
if(NOT status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the decode (status ${status}) does not name the begun calls:\n${out}\n${err}")
endif()

execute_process(COMMAND ${host} --replay ${CAPTURE} --firmware ${FIRMWARE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
string(FIND "${out}" "\n  begun before the capture, and not made again: ${begun}; each thread started after the call's return" at)
if(NOT status EQUAL 0 OR at EQUAL -1 OR NOT out MATCHES "\nreplayed [0-9]+ accesses, identical\n")
  message(FATAL_ERROR "the replay exited with ${status}:\n${out}\n${err}")
endif()
message(STATUS "${out}")
