# The libraries whose code goes into the shipped Windows binaries, each with
# the Debian package whose copyright file holds its licence text. A library
# is known by the link items through which the build takes it in (regular
# expressions); korvid_third_party_notices() walks what each shipped binary
# links and stops the configuration at any library it has no entry for; the
# install writes THIRD-PARTY-NOTICES.txt with, for each binary, the libraries
# inside it, and the text of each.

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
  # How the debug information names its headers: by the folders that the
  # links in folder lead to, as the compiler resolves them.
  file(GLOB links ${folder}/*)
  set(headers)
  foreach(link IN LISTS links)
    get_filename_component(real ${link} REALPATH)
    list(APPEND headers ${real})
  endforeach()
  set_property(GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_HEADERS "${headers}")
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

# The libraries that may be inside each shipped binary, for the install's
# notices (cmake/strip_binaries.cmake), written to out as a CMake script.
# shipped is a list of "target|file in the kit". A library is a candidate of
# a binary when the binary links it; a header-only one is in the binary only
# when the binary's debug information names one of its headers, which the
# install decides, since a static library's object files that the linker
# leaves out bring none of the headers they were compiled with.
function(korvid_third_party_notices out version)
  get_property(ids GLOBAL PROPERTY KORVID_THIRD_PARTY)
  set(data "set(KORVID_NOTICES_VERSION ${version})\nset(KORVID_NOTICES_BINARIES)\n")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 file)
    korvid_third_party_of(${target} libraries)
    string(APPEND data "list(APPEND KORVID_NOTICES_BINARIES \"${file}\")\n"
           "set(\"KORVID_NOTICES_IN_${file}\" ${libraries})\n")
  endforeach()
  string(APPEND data "set(KORVID_NOTICES_LIBRARIES ${ids})\n")
  foreach(id IN LISTS ids)
    get_property(title GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_TITLE)
    get_property(package GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_PACKAGE)
    get_property(headers GLOBAL PROPERTY KORVID_THIRD_PARTY_${id}_HEADERS)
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
    string(APPEND data "set(KORVID_NOTICES_${id}_TITLE \"${title}\")\n"
           "set(KORVID_NOTICES_${id}_FROM \"${from}\")\n"
           "set(KORVID_NOTICES_${id}_TEXT \"${KORVID_NOTICE_TEXT_${id}}\")\n"
           "set(KORVID_NOTICES_${id}_HEADERS \"${headers}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${data}" @ONLY)
endfunction()
