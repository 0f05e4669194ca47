# No target of the build has the source tree's root on its include path:
# each sees only its own folders and what it links (cmake/include_roots.cmake).
# Reads the build's compile_commands.json.
#
#   cmake -DCOMMANDS=compile_commands.json -DSOURCE=ROOT -P no_root_include.cmake
file(READ ${COMMANDS} commands)
string(REGEX MATCHALL "\"file\": \"[^\"]*\"|-(I|isystem ?)${SOURCE}/?[ \"]" found "${commands}")
set(file "")
set(offenders "")
foreach(item IN LISTS found)
  if(item MATCHES "^\"file\": \"(.*)\"$")
    set(file "${CMAKE_MATCH_1}")
  else()
    list(APPEND offenders "${file}")
  endif()
endforeach()
if(offenders)
  list(REMOVE_DUPLICATES offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "compiled with the tree's root on the include path:\n  ${shown}")
endif()
message(STATUS "no source is compiled with the tree's root on its include path")
