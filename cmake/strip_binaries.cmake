# The last step of the install (cmake/package.cmake runs it): every shipped
# binary stripped alike, with its debug information in a file of its own,
# and THIRD-PARTY-NOTICES.txt with the libraries inside each binary.
#
# KORVID.dll is linked stripped and carries no debug information (it is the
# same file with the kit on or off); every other binary is built with it,
# and here split in two: the installed file keeps no symbol and no debug
# section, and its .gnu_debuglink names FILE.debug with its CRC. The debug
# files go to KORVID_DEBUG_ROOT in the kit's own layout, so that the debug
# archive unpacked over the kit puts each beside its binary, where gdb and
# objdump look for it.
#
# Set before it is included: KORVID_INSTALL_ROOT (the kit's folder),
# KORVID_DEBUG_ROOT, KORVID_OBJCOPY, KORVID_OBJDUMP, KORVID_NOTICES_DATA (the
# script that korvid_third_party_notices wrote), KORVID_LINKED_STRIPPED (the
# binaries linked stripped, which have no debug file).
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
include(${KORVID_NOTICES_DATA})

foreach(file IN LISTS KORVID_NOTICES_BINARIES)
  set(binary ${KORVID_INSTALL_ROOT}/${file})
  set(libraries ${KORVID_NOTICES_IN_${file}})
  if(NOT file IN_LIST KORVID_LINKED_STRIPPED)
    set(debug ${KORVID_DEBUG_ROOT}/${file}.debug)
    execute_process(COMMAND ${KORVID_OBJDUMP} -h ${binary} OUTPUT_VARIABLE sections
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${binary} can't be read")
    endif()
    # Stripped by an earlier install that left the file in place: its debug
    # file is made already.
    if(NOT sections MATCHES " \\.gnu_debuglink ")
      if(NOT sections MATCHES " \\.debug_info ")
        message(FATAL_ERROR "${file} has no debug information to keep")
      endif()
      get_filename_component(debug_dir ${debug} DIRECTORY)
      file(MAKE_DIRECTORY ${debug_dir})
      # PE files hold a time; SOURCE_DATE_EPOCH 0 keeps it 0, as the linker
      # left it (--no-insert-timestamp).
      execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                              ${KORVID_OBJCOPY} --only-keep-debug ${binary} ${debug}
                      RESULT_VARIABLE status)
      if(status EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                                ${KORVID_OBJCOPY} --strip-all --add-gnu-debuglink=${debug}
                                ${binary} ${binary}.stripped
                        RESULT_VARIABLE status)
      endif()
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "splitting the debug information off ${file} failed")
      endif()
      file(RENAME ${binary}.stripped ${binary})
    endif()
    # A header-only library is inside the binary when its debug information
    # names a header of it.
    foreach(id IN LISTS libraries)
      if(NOT KORVID_NOTICES_${id}_HEADERS STREQUAL "")
        set(named)
        foreach(folder IN LISTS KORVID_NOTICES_${id}_HEADERS)
          string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\1" folder "${folder}")
          file(STRINGS ${debug} line REGEX "${folder}(/|$)" LIMIT_COUNT 1)
          list(APPEND named ${line})
        endforeach()
        if(NOT named)
          list(REMOVE_ITEM libraries ${id})
        endif()
      endif()
    endforeach()
  else()
    foreach(id IN LISTS libraries)
      if(NOT KORVID_NOTICES_${id}_HEADERS STREQUAL "")
        message(FATAL_ERROR "${file} has no debug information to tell whether ${id} is in it")
      endif()
    endforeach()
  endif()
  set(in_${file} ${libraries})
endforeach()

# ---- THIRD-PARTY-NOTICES.txt ------------------------------------------------------------
set(rule "================================================================================")
set(text "Third-party notices for KORVID ${KORVID_NOTICES_VERSION}, 32-bit Windows

The kit's binaries contain code of the libraries below: each binary with the
libraries inside it, then each library with its licence text, as its Debian
package states it. The GCC runtime libraries (libgcc, libstdc++) linked into
them are under the GCC Runtime Library Exception, which asks for no notice.

")
foreach(file IN LISTS KORVID_NOTICES_BINARIES)
  set(titles)
  foreach(id IN LISTS KORVID_NOTICES_LIBRARIES)
    if(id IN_LIST in_${file})
      list(APPEND titles "${KORVID_NOTICES_${id}_TITLE}")
      list(APPEND files_${id} ${file})
    endif()
  endforeach()
  list(JOIN titles ", " titles)
  string(APPEND text "${file}: ${titles}\n")
endforeach()
foreach(id IN LISTS KORVID_NOTICES_LIBRARIES)
  if(NOT files_${id})
    continue()
  endif()
  list(JOIN files_${id} ", " files)
  file(READ ${KORVID_NOTICES_${id}_TEXT} licence)
  string(APPEND text "\n${rule}\n${KORVID_NOTICES_${id}_TITLE} (${KORVID_NOTICES_${id}_FROM})\n"
         "In: ${files}\n${rule}\n\n${licence}")
endforeach()
file(WRITE ${KORVID_INSTALL_ROOT}/THIRD-PARTY-NOTICES.txt "${text}")
cmake_policy(POP)
