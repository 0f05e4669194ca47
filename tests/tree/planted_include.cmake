# The include-order checker against a small tree of its own: the README's
# folder table, a wire/ header that includes capture/ (one folder above it)
# on its line 3, and a capture/ header that includes wire/ as it may. The
# checker must name the planted line and nothing else; and a table whose
# wire/ row names capture/ (a loop) must be refused.
# Arguments: CHECKER (the program), README (the real one), WORK (a folder).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/wire ${WORK}/capture)
file(COPY ${README} DESTINATION ${WORK})
file(WRITE ${WORK}/wire/protocol.h "#pragma once\n")
file(WRITE ${WORK}/capture/decode.h "#pragma once\n\n#include \"wire/protocol.h\"\n")
file(WRITE ${WORK}/wire/planted.h "#pragma once\n\n#include \"capture/decode.h\"\n")

execute_process(COMMAND ${CHECKER} ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "the planted include passed (exit ${status}):\n${out}${err}")
endif()
string(FIND "${out}" "wire/planted.h:3: includes \"capture/decode.h\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the report does not name the planted line:\n${out}${err}")
endif()
string(FIND "${out}" "capture/decode.h:" allowed_at)
if(NOT allowed_at EQUAL -1)
  message(FATAL_ERROR "an include that is in order was reported:\n${out}")
endif()

# The table itself: wire/ may not name a folder below its row.
file(READ ${README} table)
string(REGEX REPLACE "(\\| `wire/` \\|[^\n]*\\| )nothing of ours \\|" "\\1`capture/` |" looping
       "${table}")
if(looping STREQUAL table)
  message(FATAL_ERROR "the README's wire/ row is not as this test expects: \"| `wire/` | ... | nothing of ours |\"")
endif()
file(WRITE ${WORK}/README.md "${looping}")
file(REMOVE ${WORK}/wire/planted.h)
execute_process(COMMAND ${CHECKER} ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(FIND "${err}" "`wire/` may include `capture/`, which is not in a row above it" at)
if(NOT status EQUAL 2 OR at EQUAL -1)
  message(FATAL_ERROR "a table with a loop was taken (exit ${status}):\n${out}${err}")
endif()
message(STATUS "planted include: ${out}")
