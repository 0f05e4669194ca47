# A capture replayed with --module against other modules. Arguments (lists
# separated by |): RECORD, the command that writes CAPTURE; REPLAY, the
# replaying program with its flags. SAME is a module that must replay the
# capture as identical (copied into COPY_TO first when that is given, and
# replayed from there), OTHER one that must diverge (the planted change),
# REFUSED one --module must refuse with status 2 and REFUSED_SAYS in its
# message. Each report must name the capture's module and the one replayed,
# with its path.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" record "${RECORD}")
string(REPLACE "|" ";" replay "${REPLAY}")
file(REMOVE ${CAPTURE})

execute_process(COMMAND ${record} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS ${CAPTURE})
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${out}\n${err}")
endif()

function(expect_in report)
  foreach(expected IN LISTS ARGN)
    string(FIND "${report}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the replay's report lacks \"${expected}\":\n${report}")
    endif()
  endforeach()
endfunction()

set(same ${SAME})
if(COPY_TO)
  file(MAKE_DIRECTORY ${COPY_TO})
  get_filename_component(name ${SAME} NAME)
  file(COPY_FILE ${SAME} ${COPY_TO}/${name})
  set(same ${COPY_TO}/${name})
endif()
execute_process(COMMAND ${replay} --replay ${CAPTURE} --module ${same}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES
   "^module: the same file as the capture's, [^\n]+ [0-9]+ bytes, sha256 [0-9a-f]+\n  the module replayed: [^\n]+\nreplayed [0-9]+ accesses, identical\n")
  message(FATAL_ERROR "the replay against ${same} exited with ${status}:\n${out}\n${err}")
endif()
expect_in("${out}" "the module replayed: ${same}\n")
message(STATUS "${out}")

if(OTHER)
  execute_process(COMMAND ${replay} --replay ${CAPTURE} --module ${OTHER}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "the replay against ${OTHER} exited with ${status}:\n${out}\n${err}")
  endif()
  expect_in("${out}" "module: a different build of the same version" "\n  the capture's: "
            "\n  this one:      " "\n  the module replayed: ${OTHER}\n"
            "replay: the first divergence is at access ")
  message(STATUS "${out}")
endif()

if(REFUSED)
  execute_process(COMMAND ${replay} --replay ${CAPTURE} --module ${REFUSED}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "--module ${REFUSED} exited with ${status}, not 2:\n${out}\n${err}")
  endif()
  expect_in("${err}" "${REFUSED_SAYS}")
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "--module ${REFUSED} replayed all the same:\n${out}")
  endif()
endif()
