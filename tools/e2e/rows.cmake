# The end-to-end rows: each runs korvid-host once and checks its exit status
# and what it wrote (expect_run.cmake). korvid_host_rows(BUILD LAUNCHER)
# adds every row that applies to that build: BUILD is native or win32, and
# LAUNCHER, |-separated, is what runs the program.
set(e2e ${CMAKE_CURRENT_LIST_DIR})

# NATIVE: this machine's build only; WINDOWS: korvid-host.exe only.
# WRAP: a shell command that runs "$@" with its standard streams changed.
# STDIN: a file for standard input. EXPECT: the pattern file's name, if not
# the row's own. ARGS is |-separated, NONE for none.
function(korvid_host_row build launcher name status args)
  cmake_parse_arguments(row "NATIVE;WINDOWS" "WRAP;STDIN;EXPECT" "" ${ARGN})
  if((row_NATIVE AND NOT build STREQUAL "native") OR (row_WINDOWS AND build STREQUAL "native"))
    return()
  endif()
  set(command "${launcher}")
  if(row_WRAP)
    set(command "sh|-c|${row_WRAP}|sh|${launcher}")
  endif()
  if(NOT args STREQUAL "NONE")
    set(command "${command}|${args}")
  endif()
  set(expect ${name})
  if(row_EXPECT)
    set(expect ${row_EXPECT})
  endif()
  set(extra)
  if(row_STDIN)
    list(APPEND extra -DSTDIN=${row_STDIN})
  endif()
  set(test korvid_host_${name})
  if(NOT build STREQUAL "native")
    set(test korvid_host_${build}_${name})
  endif()
  add_test(NAME ${test}
           COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DSTATUS=${status}
                   -DEXPECT=${e2e}/${expect}.expect
                   -DTRACE=${CMAKE_CURRENT_BINARY_DIR}/${build}_${name}.trace
                   -DTRACE_EXPECT=${e2e}/${name}.trace.expect
                   -DTIMELINE=${CMAKE_CURRENT_BINARY_DIR}/${build}_${name}.json
                   ${extra} -P ${e2e}/expect_run.cmake)
  if(build STREQUAL "native")
    set_tests_properties(${test} PROPERTIES TIMEOUT 120)
  else()
    set_tests_properties(${test} PROPERTIES TIMEOUT 300 LABELS wine)
  endif()
endfunction()

function(korvid_host_rows build launcher)
  set(firmware ${PROJECT_SOURCE_DIR}/firmware)
  # A firmware folder that lacks the board's second file: the boot fails.
  set(kernel_only ${CMAKE_CURRENT_BINARY_DIR}/kernel-only)
  file(MAKE_DIRECTORY ${kernel_only})
  file(COPY ${firmware}/kernel.bin DESTINATION ${kernel_only})
  set(all_declined "--decline|0,1,2,3,4,5")

  macro(row)
    korvid_host_row(${build} "${launcher}" ${ARGN})
  endmacro()

  # Runs that go as they should.
  set(demo "--verbose|--decline|4|--trace|TRACE_FILE|--timeline|TIMELINE_FILE")
  row(demo 0 "${demo}" NATIVE)
  row(demo 0 "${demo}" WINDOWS EXPECT win32_demo)
  row(script 0 "--script|${e2e}/session.txt|--first-unit|10|--trace|TRACE_FILE")
  row(throughput 0 "--requests|300|--size|500|--channels|3")
  row(decline_adds_up 0 "--decline|1|--decline|3")
  row(first_unit_wraps 0 "--first-unit|2147483647")
  row(trace_to_stdout 0 "--trace|-")
  row(timeline_to_stdout 0 "--timeline|-")

  # Usage errors: status 2, said once, before the board is touched.
  row(bad_flags 2 "--port|12345")
  row(low_port 2 "--port|FF")
  row(flag_twice 2 "--port|300|--port|2A0")
  row(end_of_flags 2 "--|--verbose")
  row(both_to_stdout 2 "--trace|-|--timeline|-")
  row(bad_line 2 "--script|${e2e}/bad_line.txt")
  row(bad_line_typed 2 NONE NATIVE STDIN ${e2e}/bad_line.txt
      WRAP [=[exec script -qec "$* --script -" /dev/null]=])
  row(unsafe_bytes 2 "--script|${e2e}/unsafe_bytes.txt")
  row(no_firmware 2 "--firmware|${CMAKE_CURRENT_BINARY_DIR}/no-such-folder")
  row(firmware_is_file 2 "--firmware|${firmware}/kernel.bin")
  row(script_is_folder 2 "--script|${e2e}")
  row(script_stdin_closed 2 "--script|-" WRAP [=[exec "$@" <&-]=])
  row(script_stdin_unreadable 2 "--script|-" WRAP [=[exec "$@" < /]=])
  row(trace_unopenable 2 "--trace|${CMAKE_CURRENT_BINARY_DIR}/no-such-folder/trace.txt")
  row(switch_with_value 2 "--verbose=0")
  # A firmware folder whose kernel.bin never ends: /dev/zero.
  set(endless ${CMAKE_CURRENT_BINARY_DIR}/endless-firmware)
  file(MAKE_DIRECTORY ${endless})
  file(COPY ${firmware}/channels.bin DESTINATION ${endless})
  if(NOT EXISTS ${endless}/kernel.bin AND EXISTS /dev/zero)
    file(CREATE_LINK /dev/zero ${endless}/kernel.bin SYMBOLIC)
  endif()
  row(firmware_is_device 2 "--firmware|${endless}" NATIVE)
  row(script_line_too_long 2 "--script|/dev/zero" NATIVE)
  row(capture_full 1 "--capture|/dev/full" NATIVE)
  row(report_unopenable 2 "--report|${CMAKE_CURRENT_BINARY_DIR}/no-such-folder/report.html")
  # A capture that is no file to read is refused, never opened: a named
  # pipe's open would wait for a writer. One that is missing says why.
  row(replay_is_folder 2 "--replay|${e2e}")
  row(replay_missing 2 "--replay|${CMAKE_CURRENT_BINARY_DIR}/no-such.kcap")
  set(fifo ${CMAKE_CURRENT_BINARY_DIR}/capture-fifo)
  if(NOT EXISTS ${fifo})
    execute_process(COMMAND mkfifo ${fifo})
  endif()
  row(decode_is_fifo 2 "--decode|${fifo}" NATIVE)
  row(replay_is_fifo 2 "--replay|${fifo}" NATIVE)
  row(decode_is_device 2 "--decode|/dev/null" NATIVE)

  # Failures at run time: status 1, and why on standard error.
  row(boot_fails 1 "--firmware|${kernel_only}|--trace|TRACE_FILE")
  row(deadline 1 "--requests|12|--size|500|--deadline|1")
  row(declined_demo 1 "${all_declined}" EXPECT declined)
  row(declined_throughput 1 "${all_declined}|--requests|10" EXPECT declined)
  row(declined_script 1 "${all_declined}|--script|${e2e}/session.txt" EXPECT declined)
  row(trace_full 1 "--trace|/dev/full")
  row(timeline_full 1 "--timeline|/dev/full")
  row(stdout_full 1 NONE WRAP [=[exec "$@" > /dev/full]=])
  row(report_full 1 "--report|/dev/full" NATIVE)
  # --diagnose on a live run: the findings after the summary, the first
  # error at the top.
  row(boot_fails_diagnosed 1 "--firmware|${kernel_only}|--diagnose")
  set(kept_capture ${PROJECT_SOURCE_DIR}/capture/tests/files/demo_version_1.kcap)
  row(replay_stdout_full 1 "--replay|${kept_capture}" NATIVE WRAP [=[exec "$@" > /dev/full]=]
      EXPECT stdout_full)
  row(decode_stdout_full 1 "--decode|${kept_capture}" NATIVE WRAP [=[exec "$@" > /dev/full]=]
      EXPECT stdout_full)

  # No output is an input, however it is spelled (links: this machine's build).
  if(build STREQUAL "native")
    add_test(NAME korvid_host_no_output_is_an_input
             COMMAND ${CMAKE_COMMAND} "-DHOST=${launcher}"
                     -DDIR=${CMAKE_CURRENT_BINARY_DIR}/no_output_is_an_input
                     -P ${e2e}/no_output_is_an_input.cmake)
    set_tests_properties(korvid_host_no_output_is_an_input PROPERTIES TIMEOUT 120)
  endif()
endfunction()
