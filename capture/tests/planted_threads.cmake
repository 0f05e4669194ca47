# A capture of a host of two threads made with the real module, replayed
# against a module with one planted change in its writes: the replay must
# fail at the first write's checksum byte, on the thread that issued it, in
# its channel_write, and say what the other thread was doing. Where that byte
# is comes from FIRST_WRITE, which reads the capture. Arguments (lists
# separated by |): RECORD, REPLAY and FIRST_WRITE commands; CAPTURE the file.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" record "${RECORD}")
string(REPLACE "|" ";" replay "${REPLAY}")
string(REPLACE "|" ";" first_write "${FIRST_WRITE}")
file(REMOVE ${CAPTURE})

execute_process(COMMAND ${record} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${out}\n${err}")
endif()

execute_process(COMMAND ${first_write} ${CAPTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE where ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "no write request in the capture (${status}):\n${where}${err}")
endif()
string(REPLACE "\r" "" where "${where}")
string(REPLACE "\n" ";" where "${where}")
list(GET where 0 number)
list(GET where 1 thread)
list(GET where 2 capture_holds)

execute_process(COMMAND ${replay} --replay ${CAPTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the planted module replayed the real module's capture as identical:\n${report}")
endif()
foreach(expected IN ITEMS "the first divergence is at access ${number}, at"
                          "of the capture, on ${thread}, in slot 11 (channel_write)"
                          "the capture holds: ${capture_holds}"
                          "the other threads:"
                          ">> the driver departs here")
  string(FIND "${report}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the replay's report lacks \"${expected}\":\n${report}")
  endif()
endforeach()
message(STATUS "access ${number} on ${thread}: ${capture_holds}")
