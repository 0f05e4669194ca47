# No output may be an input: a capture recorded by korvid-host, then each
# command that would write over it, however the name is spelled (as it is,
# with ./, a hard link, a symbolic link), and outputs that are each other.
# Each is refused with status 2 naming both flags, before any file is
# touched: the capture's bytes stay the same and no output is created.
# Arguments: HOST (the program), DIR (a folder for the files).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(c ${DIR}/run.kcap)
execute_process(COMMAND ${HOST} --capture ${c} RESULT_VARIABLE status OUTPUT_QUIET
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the recorded run exited with ${status}:\n${err}")
endif()
file(CREATE_LINK ${c} ${DIR}/hard.kcap)
file(CREATE_LINK ${c} ${DIR}/soft.kcap SYMBOLIC)
file(WRITE ${DIR}/script.txt "poll\n")
file(SHA256 ${c} before)
file(SHA256 ${DIR}/script.txt script_before)
# A link to an output that is not there yet.
file(CREATE_LINK ${DIR}/later.trace ${DIR}/dangling.json SYMBOLIC)

# Each row: the arguments (| separated), then (after !) the two flags the
# refusal names.
set(rows
    "--decode|${c}|--trace|${c}!--trace!--decode"
    "--decode|${c}|--pcap|${DIR}/./run.kcap!--pcap!--decode"
    "--decode|${c}|--timeline|${DIR}/hard.kcap!--timeline!--decode"
    "--decode|${c}|--trace|${DIR}/soft.kcap!--trace!--decode"
    "--replay|${c}|--trace|${DIR}/never.trace!--trace!--replay"
    "--replay|${c}|--timeline|${DIR}/never.json!--timeline!--replay"
    "--capture|${c}|--trace|${DIR}/hard.kcap!--trace!--capture"
    "--capture|${c}|--pcap|${DIR}/soft.kcap!--pcap!--capture"
    "--capture|${c}|--timeline|${c}!--timeline!--capture"
    "--capture|${c}|--script|${DIR}/script.txt|--trace|${DIR}/script.txt!--trace!--script"
    "--decode|${c}|--trace|${DIR}/new.txt|--pcap|${DIR}/./new.txt!--trace!--pcap"
    "--capture|${DIR}/new.kcap|--timeline|${DIR}/new.kcap!--timeline!--capture"
    "--decode|${c}|--trace|${DIR}/later.trace|--timeline|${DIR}/dangling.json!--trace!--timeline"
    # Standard input and output are files too: the script on standard input
    # (script.txt) and the run's standard output (out.txt).
    "--script|-|--trace|/dev/stdin!--trace!--script"
    "--capture|/dev/stdin|--script|-!--capture!--script"
    "--trace|-|--timeline|/dev/stdout!--trace!--timeline")
foreach(row IN LISTS rows)
  string(REPLACE "!" ";" row "${row}")
  list(GET row 0 args)
  list(GET row 1 first)
  list(GET row 2 second)
  string(REPLACE "|" ";" parts "${args}")
  execute_process(COMMAND ${HOST} ${parts} RESULT_VARIABLE status INPUT_FILE ${DIR}/script.txt
                  OUTPUT_FILE ${DIR}/out.txt ERROR_VARIABLE err)
  file(READ ${DIR}/out.txt out)
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "${parts}: exit status ${status}, not 2\n${out}${err}")
  endif()
  foreach(flag IN ITEMS ${first} ${second})
    string(FIND "${err}" "${flag}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${parts}: the refusal does not name ${flag}:\n${err}")
    endif()
  endforeach()
  file(SHA256 ${c} after)
  if(NOT after STREQUAL before)
    message(FATAL_ERROR "${parts}: the capture changed")
  endif()
  file(SHA256 ${DIR}/script.txt script_after)
  if(NOT script_after STREQUAL script_before)
    message(FATAL_ERROR "${parts}: the script on standard input changed")
  endif()
  foreach(made IN ITEMS never.trace never.json new.txt new.kcap later.trace)
    if(EXISTS ${DIR}/${made})
      message(FATAL_ERROR "${parts}: ${made} was created")
    endif()
  endforeach()
  message(STATUS "refused: ${err}")
endforeach()

# /dev/null may be named any number of times.
execute_process(COMMAND ${HOST} --decode ${c} --trace /dev/null --timeline /dev/null
                        --pcap /dev/null
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "/dev/null three times: exit status ${status}\n${err}")
endif()
