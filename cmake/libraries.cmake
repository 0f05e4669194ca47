# The libraries that the wire's writers, capture, the kit and the tools use,
# from Debian's packages: CLI11 for the command line, fmt for formatting,
# nlohmann-json for the timeline's strings. The cross build takes the same headers, each folder on its own (never all of
# /usr/include, which holds this machine's C library), and fmt header-only.
add_library(korvid_tool_libs INTERFACE)
if(WIN32)
  set(KORVID_TOOL_HEADERS "/usr/include" CACHE PATH "Where the CLI, fmt and nlohmann header folders are")
  set(tool_include ${PROJECT_BINARY_DIR}/tool-headers)
  foreach(folder CLI fmt nlohmann)
    if(NOT EXISTS ${KORVID_TOOL_HEADERS}/${folder})
      message(FATAL_ERROR "korvid-host.exe needs ${KORVID_TOOL_HEADERS}/${folder} "
                          "(Debian: libcli11-dev, libfmt-dev, nlohmann-json3-dev)")
    endif()
    file(MAKE_DIRECTORY ${tool_include})
    file(CREATE_LINK ${KORVID_TOOL_HEADERS}/${folder} ${tool_include}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(korvid_tool_libs SYSTEM INTERFACE ${tool_include})
  target_compile_definitions(korvid_tool_libs INTERFACE FMT_HEADER_ONLY)
else()
  find_package(CLI11 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(korvid_tool_libs INTERFACE CLI11::CLI11 fmt::fmt nlohmann_json::nlohmann_json)
endif()

