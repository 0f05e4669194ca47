# Runs korvid-host and checks its exit status and output.
#   PROGRAM        the program
#   ARGS           its arguments, separated by |; TRACE_FILE becomes TRACE
#   STATUS         the exit status it must give
#   EXPECT         a file of regular expressions, one a line (# for comments),
#                  each of which must match somewhere in standard output and
#                  standard error together
#   TRACE, TRACE_EXPECT   the trace file and, if TRACE_EXPECT exists, its patterns
#   TIMELINE       the timeline file; when the run wrote one, it must be JSON
#                  with a non-empty traceEvents array
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "TRACE_FILE" "${TRACE}" args "${args}")
string(REPLACE "TIMELINE_FILE" "${TIMELINE}" args "${args}")
file(REMOVE "${TRACE}" "${TIMELINE}")
execute_process(COMMAND ${PROGRAM} ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}\n${err}")
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\n--- output:\n${all}")
endif()

function(check_patterns pattern_file text what)
  file(STRINGS "${pattern_file}" patterns)
  foreach(p IN LISTS patterns)
    if(p MATCHES "^#")
      continue()
    endif()
    if(NOT text MATCHES "${p}")
      message(FATAL_ERROR "${what} lacks a match for: ${p}\n--- ${what}:\n${text}")
    endif()
  endforeach()
endfunction()

check_patterns("${EXPECT}" "${all}" "output")
if(EXISTS "${TRACE_EXPECT}")
  file(READ "${TRACE}" trace)
  check_patterns("${TRACE_EXPECT}" "${trace}" "trace")
endif()
if(EXISTS "${TIMELINE}")
  file(READ "${TIMELINE}" json)
  string(JSON events ERROR_VARIABLE json_error LENGTH "${json}" traceEvents)
  if(json_error OR events EQUAL 0)
    message(FATAL_ERROR "the timeline is not trace-event JSON: ${json_error}")
  endif()
endif()
