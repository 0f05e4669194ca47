# KORVID.dll as the kit installs it against KORVID.dll built with the kit
# switched off: the same bytes, so nothing of the kit reaches the module.
#   cmake -DSOURCE=... -DWORK=... -DINSTALLED=.../KORVID.dll -DCACHE=a|b|c -P dll_unchanged.cmake
# CACHE holds the -D settings of the build under test, separated by |.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" settings "${CACHE}")
set(build ${WORK}/korvid-without-kit)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} ${settings}
                        -DKORVID_KIT=OFF -DBUILD_TESTING=OFF
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the build without the kit failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target KORVID --parallel 4
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building KORVID.dll without the kit failed")
endif()
set(plain ${build}/bin/KORVID.dll)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${INSTALLED} ${plain}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  file(SIZE ${INSTALLED} a)
  file(SIZE ${plain} b)
  message(FATAL_ERROR "${INSTALLED} (${a} bytes) differs from ${plain} (${b} bytes), "
                      "built without the kit")
endif()
message(STATUS "KORVID.dll is the same with and without the kit")
