# The release archives as a host author downloads them: SHA256SUMS checks
# both, the kit unpacks into an empty folder as one folder korvid-V-win32/
# holding exactly what `cmake --install` lays out, and the debug archive
# into the same folder, a debug file beside each binary that links it. No
# file of either holds the build folder's path or the source tree's (as
# bytes or as UTF-16, the encoding of resources); every binary is stripped
# alike and carries its version resource with this build's version and
# commit; THIRD-PARTY-NOTICES.txt names the libraries inside each binary;
# the kit's documents link only to files of the kit and name no file it
# lacks; its KORVID.dll has the module's tables.
#   cmake -DPACKAGE_DIR=... -DPACKAGE=korvid-V-win32.zip -DUNPACK=... -DINSTALL=...
#         -DBUILD=... -DSOURCE=... -DVERSION=0.1.0 -DWINDRES=... -DOBJDUMP=...
#         -DSERVICES=hostsvc.dll -P archive.cmake
cmake_minimum_required(VERSION 3.25)
set(zip ${PACKAGE_DIR}/${PACKAGE})
string(REGEX REPLACE "\\.zip$" "" top "${PACKAGE}")
set(debug_package ${top}-debug.zip)
set(debug_zip ${PACKAGE_DIR}/${debug_package})

# ---- SHA256SUMS beside the archives ---------------------------------------------------
file(STRINGS ${PACKAGE_DIR}/SHA256SUMS sums)
file(SHA256 ${zip} sum)
file(SHA256 ${debug_zip} debug_sum)
if(NOT sums STREQUAL "${sum}  ${PACKAGE};${debug_sum}  ${debug_package}")
  message(FATAL_ERROR "SHA256SUMS holds '${sums}', the archives' sums are ${sum} (${PACKAGE}) "
                      "and ${debug_sum} (${debug_package})")
endif()

# ---- Unpacked, it is one folder, the installed kit ------------------------------------------
file(REMOVE_RECURSE ${UNPACK} ${INSTALL})
file(MAKE_DIRECTORY ${UNPACK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${UNPACK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "unpacking ${zip} failed")
endif()
file(GLOB tops RELATIVE ${UNPACK} ${UNPACK}/*)
if(NOT tops STREQUAL top)
  message(FATAL_ERROR "${PACKAGE} unpacks as '${tops}', not as one folder ${top}/")
endif()
set(kit ${UNPACK}/${top})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${INSTALL}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
file(GLOB_RECURSE unpacked LIST_DIRECTORIES false RELATIVE ${kit} ${kit}/*)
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
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${kit}/${file} ${INSTALL}/${file}
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${file} in the archive differs from the installed one")
  endif()
endforeach()
foreach(top_file IN ITEMS README.txt LICENSE CHANGELOG.md THIRD-PARTY-NOTICES.txt)
  if(NOT top_file IN_LIST unpacked)
    message(FATAL_ERROR "the archive has no ${top_file} at its top")
  endif()
endforeach()

# ---- The debug archive, unpacked over a copy of the kit -------------------------------------
set(with_debug ${UNPACK}-with-debug)
file(REMOVE_RECURSE ${with_debug})
file(MAKE_DIRECTORY ${with_debug})
foreach(archive IN ITEMS ${zip} ${debug_zip})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive} WORKING_DIRECTORY ${with_debug}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "unpacking ${archive} failed")
  endif()
endforeach()
file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${with_debug}/${top}
     ${with_debug}/${top}/*.debug)
list(SORT debug_files)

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
set(searched)
foreach(file IN LISTS unpacked debug_files)
  list(APPEND searched ${with_debug}/${top}/${file})
endforeach()
foreach(path_of_file IN LISTS searched)
  file(RELATIVE_PATH file ${with_debug}/${top} ${path_of_file})
  file(READ ${path_of_file} content HEX)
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
        message(FATAL_ERROR "${file} in the archives holds the build machine's path ${path}")
      endif()
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${rest}" ${at} -1 rest)
    endwhile()
  endforeach()
endforeach()

# ---- Every binary: its version resource, stripped, its debug file, its notices -----------
file(STRINGS ${BUILD}/generated/korvid_build.h commit_line REGEX "^#define KORVID_BUILD_COMMIT ")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" commit "${commit_line}")
string(REPLACE "." ", " file_version "${VERSION}.0")
file(STRINGS ${kit}/THIRD-PARTY-NOTICES.txt notices)
# The libraries inside each binary, as the notices must name them: the
# MinGW-w64 start-up code is in all; CLI11 only in korvid-host.exe, which
# parses its command line with it; nlohmann-json only where the timeline
# writer is; zlib where captures are deflated.
set(mingw "MinGW-w64 runtime and winpthreads")
set(inside
    "KORVID.dll|${mingw}"
    "korvid-sim.dll|${mingw}, fmt"
    "korvid-capture.dll|${mingw}, zlib, fmt"
    "tools/korvid-host/korvid-host.exe|${mingw}, zlib, CLI11, fmt, nlohmann-json"
    "tools/korvid-host/${SERVICES}|${mingw}")
set(binaries 0)
set(linked_debug)
foreach(file IN LISTS unpacked)
  if(NOT file MATCHES "\\.(dll|exe)$")
    continue()
  endif()
  math(EXPR binaries "${binaries} + 1")
  execute_process(COMMAND ${WINDRES} -i ${kit}/${file} -O rc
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
  # Stripped alike: no symbol, no debug section.
  execute_process(COMMAND ${OBJDUMP} -h -t ${kit}/${file} OUTPUT_VARIABLE headers)
  if(NOT headers MATCHES "SYMBOL TABLE:\nno symbols" OR headers MATCHES " \\.debug_")
    message(FATAL_ERROR "${file} is not stripped as KORVID.dll is:\n${headers}")
  endif()
  # KORVID.dll, linked stripped, has no debug file; every other binary links
  # its own, which objdump (as gdb) finds beside it and accepts by its CRC.
  if(name STREQUAL "KORVID.dll")
    if(headers MATCHES "\\.gnu_debuglink")
      message(FATAL_ERROR "${file} links a debug file")
    endif()
  else()
    execute_process(COMMAND ${OBJDUMP} -Wk ${with_debug}/${top}/${file}
                    WORKING_DIRECTORY ${UNPACK} OUTPUT_VARIABLE links ERROR_VARIABLE links)
    string(FIND "${links}" "Found separate debug info file: ${with_debug}/${top}/${file}.debug"
           found)
    if(found EQUAL -1 OR links MATCHES "could not find")
      message(FATAL_ERROR "${file} does not find its debug file ${name}.debug beside it, "
                          "from ${debug_package}:\n${links}")
    endif()
    execute_process(COMMAND ${OBJDUMP} -h ${with_debug}/${top}/${file}.debug
                    OUTPUT_VARIABLE debug_headers)
    if(NOT debug_headers MATCHES " \\.debug_info ")
      message(FATAL_ERROR "${file}.debug in ${debug_package} has no debug information")
    endif()
    list(APPEND linked_debug ${file}.debug)
  endif()
  # The notices: one line per binary, the libraries inside it. Under its own
  # name: a copy of KORVID.dll elsewhere is the same file.
  if(file STREQUAL "tools/korvid-host/KORVID.dll")
    continue()
  endif()
  set(listed)
  foreach(line IN LISTS notices)
    if(line MATCHES "^${file}: (.*)$")
      set(listed "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(expected)
  foreach(row IN LISTS inside)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 row_file)
    if(row_file STREQUAL file)
      list(GET row 1 expected)
    endif()
  endforeach()
  if(NOT expected OR NOT listed STREQUAL expected)
    message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt says ${file} holds '${listed}', "
                        "not '${expected}'")
  endif()
endforeach()
if(binaries LESS 6)
  message(FATAL_ERROR "only ${binaries} binaries in the archive")
endif()
list(SORT linked_debug)
if(NOT debug_files STREQUAL linked_debug)
  message(FATAL_ERROR "${debug_package} holds '${debug_files}', not the debug files of the "
                      "binaries: '${linked_debug}'")
endif()
file(GLOB debug_tops RELATIVE ${with_debug} ${with_debug}/*)
if(NOT debug_tops STREQUAL top)
  message(FATAL_ERROR "${debug_package} does not unpack into ${top}/ alone: ${debug_tops}")
endif()

# ---- The kit's documents stand on their own ---------------------------------------------
# Every link of a document of the kit leads to a file of the kit, and to a
# heading of it when it names one; every file that a document names in
# backquotes as a source, a header, a script or a document is in the kit;
# no document names a test (group.a_name_in_words), which the kit can't run.
set(names_in_kit)
foreach(file IN LISTS unpacked)
  get_filename_component(name ${file} NAME)
  list(APPEND names_in_kit ${name})
endforeach()
function(headings_of path out)
  file(STRINGS ${path} lines REGEX "^#+ ")
  set(slugs)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#+ +" "" line "${line}")
    string(TOLOWER "${line}" line)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" line "${line}")
    string(REPLACE " " "-" line "${line}")
    list(APPEND slugs "${line}")
  endforeach()
  set(${out} ${slugs} PARENT_SCOPE)
endfunction()
set(faults)
foreach(doc IN LISTS unpacked)
  if(NOT doc MATCHES "\\.md$")
    continue()
  endif()
  get_filename_component(doc_dir ${kit}/${doc} DIRECTORY)
  file(READ ${kit}/${doc} text)
  # Neither ; nor a bracket may stay: they would cut or join list items.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "](" "<link>(" text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REGEX MATCHALL "<link>\\([^) ]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^<link>\\((.*)\\)$" "\\1" link "${link}")
    if(link MATCHES "^[a-z]+:")
      continue()  # a web address
    endif()
    string(FIND "${link}" "#" hash)
    if(hash EQUAL -1)
      set(target "${link}")
      set(heading "")
    else()
      string(SUBSTRING "${link}" 0 ${hash} target)
      math(EXPR hash "${hash} + 1")
      string(SUBSTRING "${link}" ${hash} -1 heading)
    endif()
    if(target STREQUAL "")
      set(resolved ${kit}/${doc})
    else()
      get_filename_component(resolved "${target}" ABSOLUTE BASE_DIR ${doc_dir})
    endif()
    string(FIND "${resolved}" "${kit}/" inside_kit)
    if(NOT inside_kit EQUAL 0 OR NOT EXISTS "${resolved}" OR IS_DIRECTORY "${resolved}")
      list(APPEND faults "${doc} links ${link}, which is not a file of the kit")
    elseif(NOT heading STREQUAL "")
      headings_of(${resolved} slugs)
      if(NOT heading IN_LIST slugs)
        list(APPEND faults "${doc} links ${link}, a heading its file lacks")
      endif()
    endif()
  endforeach()
  string(REGEX MATCHALL "`[^`\n]+`" quoted "${text}")
  foreach(name IN LISTS quoted)
    string(REGEX REPLACE "^`(.*)`$" "\\1" name "${name}")
    if(name MATCHES "^[A-Za-z0-9_./\\-]+\\.(c|h|cpp|cc|cmake|expect|lua|def|md)$")
      string(REPLACE "\\" "/" base "${name}")  # a Windows path: KIT\host\hostsvc.def
      get_filename_component(base "${base}" NAME)
      if(NOT base IN_LIST names_in_kit)
        list(APPEND faults "${doc} names ${name}, which is not in the kit")
      endif()
    elseif(name MATCHES "^[a-z0-9_]+\\.[a-z0-9]+(_[a-z0-9]+)(_[a-z0-9]+)(_[a-z0-9]+)+$")
      list(APPEND faults "${doc} names the test ${name}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "the kit's documents point out of the kit:\n  ${faults}")
endif()

get_filename_component(check ${CMAKE_CURRENT_LIST_DIR}/../../scripts/check-dll-imports ABSOLUTE)
foreach(module IN ITEMS KORVID.dll tools/korvid-host/KORVID.dll)
  execute_process(COMMAND ${check} --objdump ${OBJDUMP} --services ${SERVICES} ${kit}/${module}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the archive's ${module}:\n${out}")
  endif()
endforeach()
list(LENGTH unpacked count)
message(STATUS "${PACKAGE}: ${count} files, ${binaries} binaries of version ${VERSION}, commit ${commit}")
