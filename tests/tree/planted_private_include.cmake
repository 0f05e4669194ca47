# The include-order checker against a small tree of its own, with the
# README's paragraph of private headers: sim/board_state.h is included by a
# file beside it (in order), by sim/tests/ and by kit/sim/ (whose row lets it
# include sim/, but not a private header). The checker must name the two
# planted lines and nothing else; and once the header is gone, it must say
# that the README names a header that no file carries.
# Arguments: CHECKER (the program), README (the real one), WORK (a folder).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/sim/tests ${WORK}/kit/sim)
file(COPY ${README} DESTINATION ${WORK})
file(WRITE ${WORK}/sim/board_state.h "#pragma once\n")
file(WRITE ${WORK}/sim/board.h "#pragma once\n")
file(WRITE ${WORK}/sim/board_core.cpp "// beside it\n\n#include \"sim/board_state.h\"\n")
file(WRITE ${WORK}/sim/tests/board_test.cpp "// planted\n\n#include \"sim/board_state.h\"\n")
file(WRITE ${WORK}/kit/sim/kit_board.h "#pragma once\n\n#include \"sim/board_state.h\"\n")
file(WRITE ${WORK}/kit/sim/kit_ok.h "#pragma once\n\n#include \"sim/board.h\"\n")

execute_process(COMMAND ${CHECKER} ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "the planted private includes passed (exit ${status}):\n${out}${err}")
endif()
foreach(planted IN ITEMS sim/tests/board_test.cpp kit/sim/kit_board.h)
  string(FIND "${out}" "${planted}:3: includes \"sim/board_state.h\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the report does not name the planted line of ${planted}:\n${out}${err}")
  endif()
endforeach()
foreach(allowed IN ITEMS sim/board_core.cpp kit/sim/kit_ok.h)
  string(FIND "${out}" "${allowed}:" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "an include that is in order was reported (${allowed}):\n${out}")
  endif()
endforeach()

# The header renamed without the README: the stale name is reported.
file(REMOVE ${WORK}/sim/board_state.h ${WORK}/sim/board_core.cpp ${WORK}/sim/tests/board_test.cpp
     ${WORK}/kit/sim/kit_board.h)
execute_process(COMMAND ${CHECKER} ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(FIND "${out}" "sim/board_state.h: the README names it a private header" at)
if(NOT status EQUAL 1 OR at EQUAL -1)
  message(FATAL_ERROR "a private header that no file carries was not reported (exit ${status}):\n${out}${err}")
endif()
message(STATUS "planted private include: ${out}")
