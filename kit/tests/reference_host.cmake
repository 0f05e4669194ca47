# The reference host built from the installed kit alone with the kit's one
# command, and run under Wine against the simulated board: exit 0, a boot,
# six registered units, and a write and a read completed.
#   cmake -DKIT=... -DCC=... -DWINE_RUN=... -DWINEPREFIX=... -DEXPECT=... -DTRANSCRIPT=... -P
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND make -B -C ${KIT}/examples CC=${CC}
                RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE built)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make -C ${KIT}/examples failed:\n${built}")
endif()
execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${KIT}/host.exe --sim
                WORKING_DIRECTORY ${KIT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(WRITE ${TRANSCRIPT} "${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "host.exe --sim exited with ${status}:\n${out}")
endif()
# Each line of EXPECT is a regular expression that one line of the output
# must match, in that order.
file(STRINGS ${EXPECT} patterns)
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(at 0)
list(LENGTH lines count)
foreach(pattern IN LISTS patterns)
  set(found FALSE)
  while(at LESS count)
    list(GET lines ${at} line)
    math(EXPR at "${at} + 1")
    if(line MATCHES "${pattern}")
      set(found TRUE)
      break()
    endif()
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "no line matches '${pattern}' (in order) in:\n${out}")
  endif()
endforeach()
