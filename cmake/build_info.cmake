# Writes korvid_build.h: the project's version and the commit the source tree
# is at, with "-dirty" when tracked files differ from it. The file is
# rewritten only when its text changes.
#   cmake -DSOURCE=... -DOUT=... -DVERSION=0.1.0 [-DGIT=git] [-DCOMMIT=id] -P build_info.cmake
cmake_minimum_required(VERSION 3.25)
set(commit "${COMMIT}")
if(commit STREQUAL "" AND GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --verify HEAD
                  RESULT_VARIABLE status OUTPUT_VARIABLE head ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
    # Without the optional index refresh: a build never writes to the repository.
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE} status --porcelain
                            --untracked-files=no
                    RESULT_VARIABLE status OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit unknown)
endif()
if(NOT commit MATCHES "^[0-9A-Za-z._+-]+$")
  message(FATAL_ERROR "the commit id '${commit}' holds characters other than letters, digits and ._+-")
endif()
string(SUBSTRING "${commit}" 0 12 short)
if(commit MATCHES "-dirty$")
  string(APPEND short "-dirty")
endif()

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(text "/* Generated at build time by cmake/build_info.cmake: this build's version and commit. */
#ifndef KORVID_BUILD_H
#define KORVID_BUILD_H
#define KORVID_BUILD_VERSION_MAJOR ${major}
#define KORVID_BUILD_VERSION_MINOR ${minor}
#define KORVID_BUILD_VERSION_PATCH ${patch}
#define KORVID_BUILD_VERSION \"${VERSION}\"
#define KORVID_BUILD_COMMIT \"${commit}\"
#define KORVID_BUILD_PRODUCT_VERSION \"${VERSION} (commit ${short})\"
#endif
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
