# The libraries whose code goes into the shipped Windows binaries, each with
# the Debian package whose copyright file holds its licence text. A library
# is known by the link items through which the build takes it in (regular
# expressions); korvid_third_party_notices() walks what each shipped binary
# links, stops the configuration at any library it has no entry for, and
# writes THIRD-PARTY-NOTICES.txt with the text of every library it found.

# korvid_third_party(ID TITLE PACKAGE [ALWAYS] LINKED_AS REGEX...)
# ALWAYS: in every binary the toolchain links, whatever it names.
function(korvid_third_party id title package)
  cmake_parse_arguments(arg "ALWAYS" "" "LINKED_AS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KORVID_THIRD_PARTY ${id})
  set_property(GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_TITLE "${title}")
  set_property(GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_PACKAGE ${package})
  set_property(GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_LINKED_AS "${arg_LINKED_AS}")
  set_property(GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_ALWAYS ${arg_ALWAYS})
endfunction()

# A header-only library from a folder, as the target korvid_lib_ID.
function(korvid_third_party_headers id package folder)
  add_library(korvid_lib_${id} INTERFACE)
  target_include_directories(korvid_lib_${id} SYSTEM INTERFACE ${folder})
  korvid_third_party(${id} ${id} ${package} LINKED_AS "^korvid_lib_${id}$")
endfunction()

# The toolchain's C runtime start-up code and its threads library go into
# every binary that MinGW-w64 links (the static ones take winpthreads in).
korvid_third_party(mingw-w64 "MinGW-w64 runtime and winpthreads" mingw-w64-i686-dev ALWAYS
                   LINKED_AS "^Threads::Threads$" "^(lib)?winpthread")
# The cross build's zlib, for whatever links it.
korvid_third_party(zlib zlib libz-mingw-w64-dev
                   LINKED_AS "^ZLIB::ZLIB$" "(^|/)(lib)?z(lib)?(\\.dll)?(\\.a|\\.lib)?$")

# Windows's own libraries, which the binaries call and do not contain.
set(KORVID_SYSTEM_LIBRARIES
    "^(kernel32|user32|advapi32|gdi32|shell32|ole32|oleaut32|uuid|version|psapi|ws2_32|winmm|bcrypt|ntdll|msvcrt|shlwapi|dbghelp)$")

# The libraries of the registry whose link items shipped target links, into out.
function(korvid_third_party_of target out)
  get_property(ids GLOBAL PROPERTY KORVID_THIRD_PARTY)
  set(found)
  set(seen)
  set(queue ${target})
  set(root TRUE)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^-l(.+)$")
      set(item ${CMAKE_MATCH_1})
    elseif(item MATCHES "^-")
      continue()  # a linker flag
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    set(known FALSE)
    foreach(id IN LISTS ids)
      get_property(patterns GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_LINKED_AS)
      foreach(pattern IN LISTS patterns)
        if(item MATCHES "${pattern}")
          list(APPEND found ${id})
          set(known TRUE)
        endif()
      endforeach()
    endforeach()
    if(known)
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        list(APPEND queue ${aliased})
        continue()
      endif()
      get_target_property(imported ${item} IMPORTED)
      get_target_property(type ${item} TYPE)
      if(imported)
        message(FATAL_ERROR "${target} links ${item}, a library from outside the project with no "
                            "licence notice: add it to cmake/third_party.cmake")
      endif()
      # Another shipped DLL of the project: its code is not in this binary.
      if(NOT root AND type STREQUAL "SHARED_LIBRARY")
        continue()
      endif()
      set(root FALSE)
      foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${item} ${property})
        if(items)
          list(APPEND queue ${items})
        endif()
      endforeach()
    elseif(item MATCHES "\\$<")
      message(FATAL_ERROR "${target} links '${item}', which cmake/third_party.cmake can't tell "
                          "apart from a library without a notice")
    elseif(IS_ABSOLUTE "${item}" AND item MATCHES "^${PROJECT_BINARY_DIR}/")
      # A file of this build, such as an import library.
    elseif(item MATCHES "${KORVID_SYSTEM_LIBRARIES}")
    else()
      message(FATAL_ERROR "${target} links ${item}, which has no licence notice: add it to "
                          "cmake/third_party.cmake")
    endif()
  endwhile()
  foreach(id IN LISTS ids)
    get_property(always GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_ALWAYS)
    if(always)
      list(APPEND found ${id})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes out, the notices of every library in the shipped binaries. shipped
# is a list of "target|file in the kit".
function(korvid_third_party_notices out version)
  get_property(ids GLOBAL PROPERTY KORVID_THIRD_PARTY)
  set(binaries)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 file)
    list(APPEND binaries ${file})
    korvid_third_party_of(${target} libraries)
    foreach(id IN LISTS libraries)
      set_property(GLOBAL APPEND PROPERTY KORVID_THIRD_PARTY_${id}_IN ${file})
    endforeach()
  endforeach()
  list(JOIN binaries ", " binaries)
  set(rule "================================================================================")
  set(text "Third-party notices for KORVID ${version}, 32-bit Windows

The kit's binaries contain code of the libraries below. Each is listed with
the files built with it and its licence text, as its Debian package states
it. The GCC runtime libraries (libgcc, libstdc++) linked into them are under
the GCC Runtime Library Exception, which asks for no notice.

The binaries: ${binaries}.
")
  foreach(id IN LISTS ids)
    get_property(files GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_IN)
    if(NOT files)
      continue()
    endif()
    list(REMOVE_DUPLICATES files)
    list(JOIN files ", " files)
    get_property(title GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_TITLE)
    get_property(package GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_PACKAGE)
    set(KORVID_NOTICE_TEXT_${id} /usr/share/doc/${package}/copyright CACHE FILEPATH
        "The licence text of ${title}")
    if(NOT EXISTS ${KORVID_NOTICE_TEXT_${id}})
      message(FATAL_ERROR "the licence text of ${title}, ${KORVID_NOTICE_TEXT_${id}}, is missing "
                          "(Debian: ${package}; or set KORVID_NOTICE_TEXT_${id})")
    endif()
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                    RESULT_VARIABLE status OUTPUT_VARIABLE package_version ERROR_QUIET)
    set(from "Debian ${package}")
    if(status EQUAL 0 AND NOT package_version STREQUAL "")
      string(APPEND from " ${package_version}")
    endif()
    file(READ ${KORVID_NOTICE_TEXT_${id}} licence)
    string(APPEND text "\n${rule}\n${title} (${from})\nIn: ${files}\n${rule}\n\n${licence}")
  endforeach()
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
endfunction()
