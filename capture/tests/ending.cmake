# A recorded host that ends as its mode says, then the capture read back:
# RECORD is the command that writes CAPTURE (|-separated, with its
# launcher), run with at most RECORD_LIMIT kilobytes a file may take when
# that is given (ulimit -f: the capture's later writes fail); the run must
# end within 120 s whatever its threads hold, what it wrote (standard output
# and error) match RECORD_SAYS, and its exit status be RECORD_STATUS when
# that is given. HOST is korvid-host.exe with its launcher: its --decode
# --diagnose must end within 60 s and match DECODE_SAYS; with REPLAY_SAYS,
# its --replay (with --firmware FIRMWARE) must say "identical" and hold that
# text.
string(REPLACE "|" ";" record "${RECORD}")
string(REPLACE "|" ";" host "${HOST}")
file(REMOVE ${CAPTURE})
if(RECORD_LIMIT)
  # The Wine server is started first, without the limit: it writes the
  # prefix's registry files.
  list(GET host 0 launcher)
  list(GET host 1 prefix)
  execute_process(COMMAND ${launcher} ${prefix} cmd /c exit OUTPUT_QUIET ERROR_QUIET)
  set(record sh -c "ulimit -f ${RECORD_LIMIT} && trap '' XFSZ && exec \"$@\"" sh ${record})
endif()
execute_process(COMMAND ${record} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 120)
if(status MATCHES "timeout")
  message(FATAL_ERROR "the recorded run did not end within 120 s:\n${out}\n${err}")
endif()
if(RECORD_SAYS AND NOT "${out}${err}" MATCHES "${RECORD_SAYS}")
  message(FATAL_ERROR "the recorded run (exit status ${status}) did not say \"${RECORD_SAYS}\":\n${out}\n${err}")
endif()
if(DEFINED RECORD_STATUS AND NOT status EQUAL RECORD_STATUS)
  message(FATAL_ERROR "the recorded run exited with ${status}, not ${RECORD_STATUS}:\n${out}\n${err}")
endif()
if(NOT EXISTS ${CAPTURE})
  message(FATAL_ERROR "the recorded run (exit status ${status}) left no capture:\n${out}\n${err}")
endif()
message(STATUS "recorded (exit status ${status}): ${out}")

execute_process(COMMAND ${host} --decode ${CAPTURE} --diagnose RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(status MATCHES "timeout")
  message(FATAL_ERROR "the decode did not end within 60 s:\n${out}\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "${DECODE_SAYS}")
  message(FATAL_ERROR "the decode (exit status ${status}) did not say \"${DECODE_SAYS}\":\n${out}\n${err}")
endif()
message(STATUS "decoded (exit status ${status}): ${out}${err}")

if(REPLAY_SAYS)
  execute_process(COMMAND ${host} --firmware ${FIRMWARE} --replay ${CAPTURE} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  string(FIND "${out}" "${REPLAY_SAYS}" at)
  if(NOT status EQUAL 0 OR NOT out MATCHES "\nreplayed [0-9]+ accesses, identical\n" OR at EQUAL -1)
    message(FATAL_ERROR "the replay (exit status ${status}) is not identical with \"${REPLAY_SAYS}\":\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endif()
