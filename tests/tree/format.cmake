# Every C and C++ file of the tree is as clang-format writes it (the
# .clang-format at the root): clang-format --dry-run -Werror, which names
# each file and line that differs. Arguments: CLANG_FORMAT, SOURCE.
file(GLOB top LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/*)
set(files "")
foreach(folder IN LISTS top)
  if(folder STREQUAL "build" OR folder MATCHES "^\\." OR NOT IS_DIRECTORY ${SOURCE}/${folder})
    continue()
  endif()
  file(GLOB_RECURSE found ${SOURCE}/${folder}/*.c ${SOURCE}/${folder}/*.cpp
       ${SOURCE}/${folder}/*.h)
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C or C++ files under ${SOURCE}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${report}\nNot clang-format clean; clang-format -i FILE writes each one as it should be.")
endif()
message(STATUS "${count} files clang-format clean")
