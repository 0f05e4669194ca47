# A capture whose every text carries an escape sequence, bytes that are not
# UTF-8, DEL, a C1 control, a quote and an angle bracket (planted_escape.cpp),
# decoded to every output and replayed. On each output every text of the
# capture's is shown safely:
#  * what --decode and --replay print, the trace and the report are UTF-8 with
#    no control byte but the line feed (planted_escape --check);
#  * the timeline is JSON (string(JSON) parses it) and such text too;
#  * every option of the pcapng file's blocks is such text (--check-pcapng);
#  * the report shows the planted angle bracket as &lt;, never as a tag;
#  * each planted text is shown escaped where it is shown, and the clock its
#    header names is named on each output.
# Arguments: PLANT (the writer and checker), HOST (korvid-host), CAPTURE (the
# file; the outputs go beside it).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PLANT} ${CAPTURE} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the planted capture could not be written: ${err}")
endif()
set(trace ${CAPTURE}.trace)
set(timeline ${CAPTURE}.json)
set(pcap ${CAPTURE}.pcapng)
set(report ${CAPTURE}.html)
file(REMOVE ${trace} ${timeline} ${pcap} ${report})
execute_process(COMMAND ${HOST} --decode ${CAPTURE} --trace ${trace} --timeline ${timeline}
                        --pcap ${pcap} --report ${report}
                RESULT_VARIABLE status
                OUTPUT_FILE ${CAPTURE}.decode.out ERROR_FILE ${CAPTURE}.decode.err)
foreach(made IN ITEMS ${trace} ${timeline} ${pcap} ${report})
  if(NOT EXISTS ${made})
    file(READ ${CAPTURE}.decode.err err)
    message(FATAL_ERROR "--decode (status ${status}) wrote no ${made}:\n${err}")
  endif()
endforeach()
execute_process(COMMAND ${HOST} --replay ${CAPTURE}
                OUTPUT_FILE ${CAPTURE}.replay.out ERROR_FILE ${CAPTURE}.replay.err)

# Every byte of the texts a person reads.
execute_process(COMMAND ${PLANT} --check ${CAPTURE}.decode.out ${CAPTURE}.decode.err
                        ${CAPTURE}.replay.out ${CAPTURE}.replay.err ${trace} ${timeline} ${report}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "an output shows a capture's text unsafely:\n${err}")
endif()
execute_process(COMMAND ${PLANT} --check-pcapng ${pcap} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the pcapng file's options are not safe text:\n${out}${err}")
endif()
file(READ ${timeline} json)
string(JSON events ERROR_VARIABLE json_error LENGTH "${json}" traceEvents)
if(json_error)
  message(FATAL_ERROR "the timeline is not JSON: ${json_error}")
endif()

# Where each text is shown, as it is shown. [[...]] holds the bytes as
# they are: \x1B is four printable bytes. One text a call: a ; in it would
# split a list.
function(expect_in file shown)
  file(READ ${file} text)
  string(FIND "${text}" "${shown}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} does not show '${shown}':\n${text}")
  endif()
endfunction()
set(escaped [[\x07 \xFF\xC3 "<b>" \x7F\xC2\x9B31m]])
set(decoded ${CAPTURE}.decode.out)
expect_in(${decoded} "driver: \\x1B]0;a driver${escaped}; host: \\x1B]0;a host${escaped}")
expect_in(${decoded} "times: host performance counter, microseconds (the header's clock: \\x1B]0;microseconds of the performance counter${escaped})")
expect_in(${decoded} "module: \\x1B]0;KORVID.dll${escaped} \\x1B]0;0.1\\x0D0.0${escaped}")
expect_in(${CAPTURE}.replay.out "\\x1B]0;KORVID.dll${escaped}")
expect_in(${trace} "# time (host performance counter, us)")
expect_in(${trace} "boot: file request A '\\x1B]0;kernel.bin${escaped}'")
expect_in(${trace} [[read ch 0 tag 1 n=16 param=0000 '\x1B[2J\xFF<"\x27\x5C\xC2\x9B' '\x07\xC3>a']])
expect_in(${timeline} [["clock":"host performance counter"]])
expect_in(${timeline} [[boot: file request A '\\x1B]0;kernel.bin\\x07 \\xFF\\xC3 \"<b>\" \\x7F\\xC2\\x9B31m']])
expect_in(${report} "host performance counter")
expect_in(${report} [[?]0;a driver? �� &quot;&lt;b&gt;&quot; ??31m]])
file(READ ${report} html)
string(FIND "${html}" "<b>" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the report holds the planted <b> as a tag at ${at}")
endif()
