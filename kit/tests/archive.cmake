# The release archive as a host author downloads it: SHA256SUMS checks it,
# it unpacks into an empty folder, it holds exactly what `cmake --install`
# lays out, no file of it holds the build folder's path or the source tree's
# (as bytes or as UTF-16, the encoding of resources), every binary carries
# its version resource with this build's version and commit and is named in
# THIRD-PARTY-NOTICES.txt, and its KORVID.dll has the module's tables.
#   cmake -DPACKAGE_DIR=... -DPACKAGE=korvid-V-win32.zip -DUNPACK=... -DINSTALL=...
#         -DBUILD=... -DSOURCE=... -DVERSION=0.1.0 -DWINDRES=... -DOBJDUMP=...
#         -DSERVICES=hostsvc.dll -P archive.cmake
cmake_minimum_required(VERSION 3.25)
set(zip ${PACKAGE_DIR}/${PACKAGE})

# ---- SHA256SUMS beside the archive --------------------------------------------------
file(STRINGS ${PACKAGE_DIR}/SHA256SUMS sums)
file(SHA256 ${zip} sum)
if(NOT sums STREQUAL "${sum}  ${PACKAGE}")
  message(FATAL_ERROR "SHA256SUMS holds '${sums}', the archive's sum is ${sum}")
endif()

# ---- Unpacked, it is the installed kit ------------------------------------------------
file(REMOVE_RECURSE ${UNPACK} ${INSTALL})
file(MAKE_DIRECTORY ${UNPACK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${UNPACK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "unpacking ${zip} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${INSTALL}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
file(GLOB_RECURSE unpacked LIST_DIRECTORIES false RELATIVE ${UNPACK} ${UNPACK}/*)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${INSTALL} ${INSTALL}/*)
list(SORT unpacked)
list(SORT installed)
if(NOT unpacked STREQUAL installed)
  set(only_archive ${unpacked})
  list(REMOVE_ITEM only_archive ${installed})
  set(only_install ${installed})
  list(REMOVE_ITEM only_install ${unpacked})
  message(FATAL_ERROR "the archive is not the installed kit: only in the archive: "
                      "${only_archive}; only installed: ${only_install}")
endif()
foreach(file IN LISTS unpacked)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${UNPACK}/${file} ${INSTALL}/${file}
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${file} in the archive differs from the installed one")
  endif()
endforeach()
foreach(top IN ITEMS README.txt LICENSE THIRD-PARTY-NOTICES.txt)
  if(NOT top IN_LIST unpacked)
    message(FATAL_ERROR "the archive has no ${top} at its top")
  endif()
endforeach()

# ---- No path of the build machine ---------------------------------------------------------
# Searched as hex digits, so a match must start on a byte.
function(hex_of text utf16 out)
  string(HEX "${text}" hex)
  if(utf16)
    string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  endif()
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
set(needles)
foreach(path IN ITEMS "${BUILD}" "${SOURCE}")
  foreach(utf16 IN ITEMS FALSE TRUE)
    hex_of("${path}" ${utf16} hex)
    list(APPEND needles "${path}|${hex}")
  endforeach()
endforeach()
foreach(file IN LISTS unpacked)
  file(READ ${UNPACK}/${file} content HEX)
  foreach(needle IN LISTS needles)
    string(REPLACE "|" ";" needle "${needle}")
    list(GET needle 0 path)
    list(GET needle 1 hex)
    set(rest "${content}")
    while(TRUE)
      string(FIND "${rest}" "${hex}" at)
      if(at EQUAL -1)
        break()
      endif()
      math(EXPR odd "${at} % 2")
      if(NOT odd)
        message(FATAL_ERROR "${file} in the archive holds the build machine's path ${path}")
      endif()
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${rest}" ${at} -1 rest)
    endwhile()
  endforeach()
endforeach()

# ---- Every binary: its version resource, and its notices --------------------------------
file(STRINGS ${BUILD}/generated/korvid_build.h commit_line REGEX "^#define KORVID_BUILD_COMMIT ")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" commit "${commit_line}")
string(REPLACE "." ", " file_version "${VERSION}.0")
file(STRINGS ${UNPACK}/THIRD-PARTY-NOTICES.txt binaries_line REGEX "^The binaries: ")
set(binaries 0)
foreach(file IN LISTS unpacked)
  if(NOT file MATCHES "\\.(dll|exe)$")
    continue()
  endif()
  math(EXPR binaries "${binaries} + 1")
  execute_process(COMMAND ${WINDRES} -i ${UNPACK}/${file} -O rc
                  RESULT_VARIABLE status OUTPUT_VARIABLE resource ERROR_VARIABLE resource)
  get_filename_component(name ${file} NAME)
  foreach(expected IN ITEMS "FILEVERSION ${file_version}" "PRODUCTVERSION ${file_version}"
                            "VALUE \"FileVersion\", \"${VERSION}\""
                            "VALUE \"OriginalFilename\", \"${name}\""
                            "VALUE \"Commit\", \"${commit}\"")
    string(FIND "${resource}" "${expected}" at)
    if(NOT status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${file}'s version resource lacks '${expected}':\n${resource}")
    endif()
  endforeach()
  # Under its own name: a copy of KORVID.dll elsewhere is the same file.
  string(FIND "${binaries_line}" "${file}" at)
  if(at EQUAL -1 AND NOT name STREQUAL "KORVID.dll")
    message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt does not list ${file}: ${binaries_line}")
  endif()
endforeach()
if(binaries LESS 6)
  message(FATAL_ERROR "only ${binaries} binaries in the archive")
endif()
get_filename_component(check ${CMAKE_CURRENT_LIST_DIR}/../../scripts/check-dll-imports ABSOLUTE)
foreach(module IN ITEMS KORVID.dll tools/korvid-host/KORVID.dll)
  execute_process(COMMAND ${check} --objdump ${OBJDUMP} --services ${SERVICES} ${UNPACK}/${module}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the archive's ${module}:\n${out}")
  endif()
endforeach()
list(LENGTH unpacked count)
message(STATUS "${PACKAGE}: ${count} files, ${binaries} binaries of version ${VERSION}, commit ${commit}")
