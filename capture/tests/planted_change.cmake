# A capture made by the real driver, replayed by korvid-host built on a
# driver with one planted change: the replay must fail and name the first
# access where the two drivers part, with what each side did there. Where
# they part is found apart from the replay: the planted driver records its
# own run of the same flags, and FIRST_DIFFERENCE compares the two captures.
# Arguments: HOST, PLANTED (the two programs), FIRST_DIFFERENCE, FLAGS (|
# separated), DIR (for the files). The replay says first that it runs another
# build of the capture's version.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" flags "${FLAGS}")
set(real ${DIR}/planted_real.kcap)
set(planted ${DIR}/planted_own.kcap)
file(REMOVE ${real} ${planted})

execute_process(COMMAND ${HOST} ${flags} --capture ${real}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the real driver's run exited with ${status}:\n${err}")
endif()
# The planted driver's own run: its outcome does not matter, only its traffic.
execute_process(COMMAND ${PLANTED} ${flags} --capture ${planted} OUTPUT_QUIET ERROR_QUIET)

execute_process(COMMAND ${FIRST_DIFFERENCE} ${real} ${planted}
                RESULT_VARIABLE status OUTPUT_VARIABLE difference ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the two captures do not differ (${status}):\n${difference}${err}")
endif()
string(REPLACE "\n" ";" difference "${difference}")
list(GET difference 0 number)
list(GET difference 1 capture_holds)
list(GET difference 2 driver_did)

execute_process(COMMAND ${PLANTED} --replay ${real}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the planted driver replayed the real driver's capture as identical:\n${report}")
endif()
foreach(expected IN ITEMS "module: a different build of the same version, "
                          "the first divergence is at access ${number},"
                          "the capture holds: ${capture_holds}"
                          "the driver did:    ${driver_did}"
                          ">> the driver departs here")
  string(FIND "${report}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the replay's report lacks \"${expected}\":\n${report}")
  endif()
endforeach()
message(STATUS "access ${number}: ${capture_holds} / ${driver_did}")
