# The reference host built from the installed kit alone with the kit's one
# command, and run under Wine against the simulated board: exit 0, a boot,
# six registered units, and a write and a read completed.
# The installed reference (docs/host-authors.md) shows the same run as its
# transcript of a good boot: the output must be that transcript, line for line.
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

# The transcript in the reference: the lines after "$ host.exe --sim" up to
# the end of that block. The board runs on its virtual clock, so every figure
# in it, the polls and the board time included, is the same on every run.
file(STRINGS ${KIT}/docs/host-authors.md doc)
set(shown "")
set(inside FALSE)
foreach(line IN LISTS doc)
  if(inside)
    if(line MATCHES "^```")
      break()
    endif()
    string(APPEND shown "${line}\n")
  elseif(line STREQUAL "$ host.exe --sim")
    set(inside TRUE)
  endif()
endforeach()
if(NOT out STREQUAL shown)
  message(FATAL_ERROR "the transcript in docs/host-authors.md is not what host.exe --sim "
                      "prints; the run's output is in ${TRANSCRIPT}:\n${out}")
endif()
