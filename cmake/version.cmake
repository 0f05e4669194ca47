# The project's one version, project()'s, and the commit a build is made
# from: for the version resources of the Windows binaries, korvid-host
# --version and the captures' module lines.
#
# korvid.h states the same version to host authors; a release changes both.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/korvid.h korvid_h_version
     REGEX "^#define KORVID_VERSION_(MAJOR|MINOR|PATCH) ")
set(header_version)
foreach(part IN ITEMS MAJOR MINOR PATCH)
  set(number)
  foreach(line IN LISTS korvid_h_version)
    if(line MATCHES "^#define KORVID_VERSION_${part} +([0-9]+)$")
      set(number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(APPEND header_version "${number}")
endforeach()
list(JOIN header_version "." header_version)
if(NOT header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/korvid.h states version ${header_version}, project() "
                      "${PROJECT_VERSION}: change both")
endif()

# Outside a git checkout (a source archive), the commit can be given here.
set(KORVID_COMMIT "" CACHE STRING
    "Commit id to embed when the source tree is not a git checkout (default: unknown)")

# korvid_build.h, written at every build and changed only when the commit or
# the tree's state changes, so that a build of one commit always embeds the
# same text and a new commit rebuilds only what includes it.
set(KORVID_BUILD_INFO_DIR ${PROJECT_BINARY_DIR}/generated)
set(KORVID_BUILD_INFO ${KORVID_BUILD_INFO_DIR}/korvid_build.h)
find_package(Git QUIET)
add_custom_target(korvid_build_info
                  BYPRODUCTS ${KORVID_BUILD_INFO}
                  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${KORVID_BUILD_INFO}
                          -DVERSION=${PROJECT_VERSION} "-DGIT=${GIT_EXECUTABLE}"
                          "-DCOMMIT=${KORVID_COMMIT}"
                          -P ${PROJECT_SOURCE_DIR}/cmake/build_info.cmake
                  COMMENT "The version and commit of this build"
                  VERBATIM)

# A target that includes korvid_build.h.
function(korvid_use_build_info target)
  add_dependencies(${target} korvid_build_info)
  target_include_directories(${target} PRIVATE ${KORVID_BUILD_INFO_DIR})
endfunction()

# A Windows binary that the kit ships: its version resource (rc, its own .rc
# file, says what the binary is and includes cmake/version.rc), and no link
# time in its headers, so that one commit always gives the same bytes.
# The .rc files include cmake/version.rc and korvid_build.h only: the one
# file of the source tree has a folder of its own in the build, so that the
# resource compiler does not see the tree's root.
set(KORVID_VERSION_RC_ROOT ${PROJECT_BINARY_DIR}/include-roots/version-rc)
file(REMOVE_RECURSE ${KORVID_VERSION_RC_ROOT})
file(MAKE_DIRECTORY ${KORVID_VERSION_RC_ROOT}/cmake)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/cmake/version.rc ${KORVID_VERSION_RC_ROOT}/cmake/version.rc
     SYMBOLIC)
function(korvid_release_binary target rc)
  get_filename_component(rc ${rc} ABSOLUTE)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(
    ${rc} TARGET_DIRECTORY ${target}
    PROPERTIES INCLUDE_DIRECTORIES "${KORVID_VERSION_RC_ROOT};${KORVID_BUILD_INFO_DIR}"
               OBJECT_DEPENDS "${KORVID_BUILD_INFO};${PROJECT_SOURCE_DIR}/cmake/version.rc")
  add_dependencies(${target} korvid_build_info)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()
