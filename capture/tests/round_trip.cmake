# A run of korvid-host recorded with --capture, then replayed with --replay:
# both exit 0, the replay finds the capture's module file in the one it runs
# and says "identical". Arguments are lists separated
# by |: RUN is the program (with its launcher), FLAGS the run's flags,
# REPLAY the program that replays (RUN when not given); CAPTURE the file.
# RECORD instead of RUN is a whole command that writes CAPTURE itself, run in
# WORKDIR when that is given. With PCAP, the recorded run also writes --pcap
# PCAP and --trace PCAP.trace, and the capture's --decode must give the same
# bytes of both; its --pcap PCAP.gz must inflate (gzip -d) to the same bytes
# again, and tshark (when installed) must read it with the dissector, packet
# for packet. EXPECT is a text the replay's report must hold;
# RECORD_MAY_FAIL lets the recorded run end as it likes (a host that
# crashes); RECORD_SAYS is a regular expression the recorded run's standard
# output must match (its last line: under Wine a process that dies of an
# exception can still exit with 0); MAX_BYTES bounds the capture's size.
string(REPLACE "|" ";" run "${RUN}")
string(REPLACE "|" ";" flags "${FLAGS}")
if(REPLAY)
  string(REPLACE "|" ";" replay "${REPLAY}")
else()
  set(replay ${run})
endif()
file(REMOVE ${CAPTURE})

if(RECORD)
  string(REPLACE "|" ";" record "${RECORD}")
else()
  set(record ${run} ${flags} --capture ${CAPTURE})
  if(PCAP)
    list(APPEND record --pcap ${PCAP} --trace ${PCAP}.trace)
  endif()
endif()
if(NOT WORKDIR)
  set(WORKDIR .)
endif()
execute_process(COMMAND ${record} WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 AND NOT RECORD_MAY_FAIL)
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${out}\n${err}")
endif()
if(NOT EXISTS ${CAPTURE})
  message(FATAL_ERROR "the recorded run (exit status ${status}) left no capture:\n${out}\n${err}")
endif()
if(RECORD_SAYS AND NOT out MATCHES "${RECORD_SAYS}")
  message(FATAL_ERROR "the recorded run did not get to its end (\"${RECORD_SAYS}\"):\n${out}\n${err}")
endif()
if(MAX_BYTES)
  file(SIZE ${CAPTURE} bytes)
  if(bytes GREATER MAX_BYTES)
    message(FATAL_ERROR "the capture takes ${bytes} bytes, more than ${MAX_BYTES}")
  endif()
  message(STATUS "the capture takes ${bytes} bytes")
endif()

execute_process(COMMAND ${replay} --replay ${CAPTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES
   "^module: the same file as the capture's, [^\n]+ [0-9]+ bytes, sha256 [0-9a-f]+\nreplayed [0-9]+ accesses, identical\n")
  message(FATAL_ERROR "the replay exited with ${status}:\n${out}\n${err}")
endif()
if(EXPECT)
  string(FIND "${out}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the replay's report lacks \"${EXPECT}\":\n${out}\n${err}")
  endif()
endif()
message(STATUS "${out}")

if(PCAP)
  execute_process(COMMAND ${replay} --decode ${CAPTURE} --pcap ${PCAP}.decoded
                          --trace ${PCAP}.trace.decoded
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the decode exited with ${status}:\n${out}\n${err}")
  endif()
  foreach(file IN ITEMS ${PCAP} ${PCAP}.trace)
    file(SHA256 ${file} live)
    file(SHA256 ${file}.decoded decoded)
    if(NOT live STREQUAL decoded)
      message(FATAL_ERROR "the live run's ${file} differs from the capture's ${file}.decoded")
    endif()
  endforeach()

  file(REMOVE ${PCAP}.gz ${PCAP}.inflated)
  execute_process(COMMAND ${replay} --decode ${CAPTURE} --pcap ${PCAP}.gz
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the decode to ${PCAP}.gz exited with ${status}:\n${out}\n${err}")
  endif()
  find_program(gzip gzip REQUIRED)
  execute_process(COMMAND ${gzip} -dc ${PCAP}.gz OUTPUT_FILE ${PCAP}.inflated
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  file(SHA256 ${PCAP} plain)
  file(SHA256 ${PCAP}.inflated inflated)
  if(NOT status EQUAL 0 OR NOT plain STREQUAL inflated)
    message(FATAL_ERROR "${PCAP}.gz does not inflate to ${PCAP} (gzip: ${status}):\n${err}")
  endif()
  find_program(tshark tshark)
  if(tshark)
    foreach(file IN ITEMS ${PCAP} ${PCAP}.gz)
      execute_process(COMMAND ${tshark} -X lua_script:${CMAKE_CURRENT_LIST_DIR}/../korvid.lua
                              -r ${file} -T fields -e korvid.number -e korvid.kind
                      RESULT_VARIABLE status OUTPUT_VARIABLE packets_${file} ERROR_QUIET)
      if(NOT status EQUAL 0 OR packets_${file} STREQUAL "")
        message(FATAL_ERROR "tshark did not read ${file} (exit status ${status})")
      endif()
    endforeach()
    if(NOT packets_${PCAP} STREQUAL packets_${PCAP}.gz)
      message(FATAL_ERROR "tshark reads ${PCAP}.gz otherwise than ${PCAP}")
    endif()
  endif()
endif()
