# The libraries that the wire's writers, capture, the kit and the tools use,
# from Debian's packages: CLI11 for the command line, fmt for formatting,
# nlohmann-json for the timeline's strings. The cross build takes the same headers, each folder on its own (never all of
# /usr/include, which holds this machine's C library), and fmt header-only.
# In the cross build each library is a target of its own, named in
# cmake/third_party.cmake: what is compiled into a shipped binary has its
# licence text in the kit's THIRD-PARTY-NOTICES.txt.
add_library(korvid_tool_libs INTERFACE)
if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/third_party.cmake)
  set(KORVID_TOOL_HEADERS "/usr/include" CACHE PATH "Where the CLI, fmt and nlohmann header folders are")
  foreach(library IN ITEMS "CLI11|CLI|libcli11-dev" "fmt|fmt|libfmt-dev"
                           "nlohmann-json|nlohmann|nlohmann-json3-dev")
    string(REPLACE "|" ";" library "${library}")
    list(GET library 0 name)
    list(GET library 1 folder)
    list(GET library 2 package)
    if(NOT EXISTS ${KORVID_TOOL_HEADERS}/${folder})
      message(FATAL_ERROR "korvid-host.exe needs ${KORVID_TOOL_HEADERS}/${folder} (Debian: ${package})")
    endif()
    set(tool_include ${PROJECT_BINARY_DIR}/tool-headers/${name})
    file(MAKE_DIRECTORY ${tool_include})
    file(CREATE_LINK ${KORVID_TOOL_HEADERS}/${folder} ${tool_include}/${folder} SYMBOLIC)
    korvid_third_party_headers(${name} ${package} ${tool_include})
    target_link_libraries(korvid_tool_libs INTERFACE korvid_lib_${name})
  endforeach()
  target_compile_definitions(korvid_tool_libs INTERFACE FMT_HEADER_ONLY)
else()
  find_package(CLI11 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(korvid_tool_libs INTERFACE CLI11::CLI11 fmt::fmt nlohmann_json::nlohmann_json)
endif()

