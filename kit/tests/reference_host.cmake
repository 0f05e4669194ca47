# The reference host built from the kit alone, and run under Wine against
# the simulated board: exit 0, a boot, six registered units, and a write and
# a read completed; a wrong command line gets the usage line and exit 2. The
# installed reference (docs/host-authors.md) shows the same run as its
# transcript of a good boot: the output must be that transcript, line for
# line.
#   cmake -DKIT=... -DCC=... -DWINE_RUN=... -DWINEPREFIX=... -DEXPECT=... -DTRANSCRIPT=... -P
# Built with the kit's one command, make -C examples, unless BUILD names a
# folder: then with the kit's CMake package, configured with CMAKE_ARGS
# (|-separated), and run from that folder. With REPLAY (a korvid-host.exe),
# VERSION (the file version) and BUILD_INFO (the build's korvid_build.h) the
# host also records a capture, which must name KORVID.dll's version, commit
# and SHA-256, and which REPLAY must replay as identical, on the same file.
cmake_minimum_required(VERSION 3.25)
if(BUILD)
  string(REPLACE "|" ";" cmake_args "${CMAKE_ARGS}")
  file(REMOVE_RECURSE ${BUILD})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${KIT}/examples -B ${BUILD} ${cmake_args}
                          "-DCMAKE_PREFIX_PATH=${KIT}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE built)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD}
                    RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE built)
  endif()
  set(run_in ${BUILD})
  set(what "cmake -S ${KIT}/examples -B ${BUILD}")
else()
  execute_process(COMMAND make -B -C ${KIT}/examples CC=${CC}
                  RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE built)
  set(run_in ${KIT})
  set(what "make -C ${KIT}/examples")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${what} failed:\n${built}")
endif()
# A wrong command line: the usage line and exit 2, before the module is
# loaded (no board attached, no text of the module's).
foreach(arguments IN ITEMS "--simulated" "--capture" "--sim|--capture|a|--capture|b" "--sim|extra")
  string(REPLACE "|" ";" arguments "${arguments}")
  execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${run_in}/host.exe ${arguments}
                  WORKING_DIRECTORY ${run_in}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 2
     OR NOT out MATCHES "\nusage: host.exe \\[--sim\\] \\[--capture FILE\\]\r?\n$"
     OR out MATCHES "simulated board|KORVID:")
    message(FATAL_ERROR "host.exe ${arguments} exited with ${status}, not 2 with the usage line:\n"
                        "${out}")
  endif()
endforeach()

execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${run_in}/host.exe --sim
                WORKING_DIRECTORY ${run_in}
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

if(NOT REPLAY)
  return()
endif()
# The kit's korvid-host.exe, run as it is, takes the firmware beside itself.
execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${REPLAY}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR
   NOT out MATCHES "\nfirmware: [^\n]*[\\/]tools[\\/]korvid-host[\\/]firmware[\\/]\n")
  message(FATAL_ERROR "${REPLAY} does not take the firmware beside itself (${status}):\n"
                      "${out}${err}")
endif()
# And a capture of the same run with the kit's recorder: its header names the
# module's version, commit and SHA-256, and the kit's korvid-host.exe replays
# it on its own KORVID.dll, which is the same file, with the firmware beside
# it (no --firmware).
file(STRINGS ${BUILD_INFO} commit_line REGEX "^#define KORVID_BUILD_COMMIT ")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" COMMIT "${commit_line}")
set(capture ${run_in}/reference.kcap)
file(REMOVE ${capture})
# --sim after the capture's file: the options go in any order.
execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${run_in}/host.exe --capture ${capture} --sim
                WORKING_DIRECTORY ${run_in}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "^simulated board attached to KORVID.dll\r?\n")
  message(FATAL_ERROR "host.exe --capture FILE --sim exited with ${status}:\n${out}")
endif()
execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${REPLAY} --decode ${capture}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(SHA256 ${run_in}/KORVID.dll sha)
file(SIZE ${run_in}/KORVID.dll size)
if(NOT status EQUAL 0 OR NOT out MATCHES
   "\n  module: KORVID.dll ${VERSION}, commit ${COMMIT}, ${size} bytes, sha256 ${sha}\n")
  message(FATAL_ERROR "the capture does not name KORVID.dll ${VERSION}, commit ${COMMIT}, "
                      "sha256 ${sha} (${status}):\n${out}${err}")
endif()
execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${REPLAY} --replay ${capture}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES
   "^module: the same file as the capture's, KORVID.dll [^\n]+\nreplayed [0-9]+ accesses, identical\n")
  message(FATAL_ERROR "${REPLAY} --replay exited with ${status}:\n${out}${err}")
endif()
message(STATUS "${out}")
