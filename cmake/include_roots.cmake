# Include roots: a target sees, and exports to what links it, only the
# folders and headers of the source tree that are its own, never the tree's
# root. An include of a folder the target neither owns nor links then fails
# to compile; the test tree.include_order (tests/tree/include_order.cpp)
# checks the folder order on every include of the tree, from the folder
# table of the README.
#
# A root is a folder of the build tree that holds one link per path, under
# the path's own name, to that path of the source tree, so that the sources
# include "wire/trace_decoder.h" or "platform/native/machine.h" as before.

# korvid_include_roots(TARGET PUBLIC|PRIVATE|INTERFACE PATH...): PATHs are
# folders or single headers, relative to the source tree.
function(korvid_include_roots target scope)
  string(TOLOWER ${scope} scope_name)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${target}-${scope_name})
  # Made afresh, so that a path taken off the list is gone from the root.
  file(REMOVE_RECURSE ${root})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "include root of ${target}: ${path} is not in the source tree")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# The public C header, included by its bare name as a host author does.
add_library(korvid_public_header INTERFACE)
target_include_directories(korvid_public_header INTERFACE ${PROJECT_SOURCE_DIR}/include)

# The machine interface behind the native platform: the simulated board,
# the capture's recorder and replay, the benchmarks' boards implement it.
add_library(korvid_machine_header INTERFACE)
korvid_include_roots(korvid_machine_header INTERFACE platform/native/machine.h)

# The driver's own folders, for a build of the driver (native, planted,
# fuzzed) or of the module.
function(korvid_driver_include_roots target scope)
  korvid_include_roots(${target} ${scope} host platform link channels startup module)
  target_link_libraries(${target} ${scope} korvid_public_header)
endfunction()
