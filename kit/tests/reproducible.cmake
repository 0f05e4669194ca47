# A second clean build of the same sources, in another folder, packages the
# same archives byte for byte (the kit and its debug archive): the binaries
# hold no time and no path of the build, the archive's times are the
# commit's.
#   cmake -DSOURCE=... -DWORK=... -DPACKAGE=korvid-V-win32.zip -DCACHE=a|b|c -P reproducible.cmake
# WORK is the build under test; CACHE holds its -D settings, separated by |.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" settings "${CACHE}")
set(again ${WORK}/reproduce)
file(REMOVE_RECURSE ${again})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${again} ${settings} -DBUILD_TESTING=OFF
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${again} --target package --parallel 4
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packaging the second build failed:\n${out}")
endif()
# The debug archive too: a debugger matches its files to the binaries of
# the kit by their CRC, whichever build made them.
string(REGEX REPLACE "\\.zip$" "-debug.zip" debug_package "${PACKAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${debug_package}
                        ${again}/${debug_package}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "two clean builds of one commit give different debug archives "
                      "${debug_package}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${PACKAGE} ${again}/${PACKAGE}
                RESULT_VARIABLE differ)
if(differ EQUAL 0)
  message(STATUS "${PACKAGE} and ${debug_package} are the same from ${WORK} and from ${again}")
  return()
endif()
# Which files differ.
set(differing)
foreach(build IN ITEMS first second)
  file(REMOVE_RECURSE ${again}/unpacked-${build})
  file(MAKE_DIRECTORY ${again}/unpacked-${build})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK}/${PACKAGE}
                WORKING_DIRECTORY ${again}/unpacked-first)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${again}/${PACKAGE}
                WORKING_DIRECTORY ${again}/unpacked-second)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${again}/unpacked-first
     ${again}/unpacked-first/*)
foreach(file IN LISTS files)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${again}/unpacked-first/${file}
                          ${again}/unpacked-second/${file}
                  RESULT_VARIABLE file_differs)
  if(NOT file_differs EQUAL 0)
    list(APPEND differing ${file})
  endif()
endforeach()
message(FATAL_ERROR "two clean builds of one commit give different archives; the files that "
                    "differ: ${differing} (none: the archive's own order or times)")
