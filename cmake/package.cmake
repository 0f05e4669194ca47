# The kit as a release: the files at its top (README.txt, LICENSE,
# CHANGELOG.md, THIRD-PARTY-NOTICES.txt), and the archives that `cmake
# --build --preset win32 --target package` writes with CPack:
# korvid-VERSION-win32.zip, holding exactly what `cmake --install` lays out
# in one folder korvid-VERSION-win32/, korvid-VERSION-win32-debug.zip with
# the debug information of its binaries, in the same folder, and SHA256SUMS
# beside them.

# ---- The shipped binaries and the libraries inside them ---------------------------
# Each target that goes into the kit, with its file there.
set(KORVID_SHIPPED
    "KORVID|KORVID.dll"
    "korvid_sim_dll|korvid-sim.dll"
    "korvid_capture_dll|korvid-capture.dll"
    "korvid-host|tools/korvid-host/korvid-host.exe"
    "korvid_hostsvc|tools/korvid-host/${KORVID_HOST_SERVICES_DLL}")
set(KORVID_NOTICES_DATA ${PROJECT_BINARY_DIR}/third_party_notices.cmake)
korvid_third_party_notices(${KORVID_NOTICES_DATA} ${PROJECT_VERSION} ${KORVID_SHIPPED})

configure_file(${PROJECT_SOURCE_DIR}/kit/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION .)

# ---- Debug information --------------------------------------------------------------
# Every shipped binary but KORVID.dll is compiled with debug information,
# which the install splits off (cmake/strip_binaries.cmake). KORVID.dll, and
# every target whose code goes into it, is built as it always was: it is the
# same file with the kit on or off (kit.dll_unchanged). The source and build
# folders are "korvid" and "build" to the compilers, so that the debug
# information holds no path of this machine, and two builds give the same.
set(KORVID_LINKED_STRIPPED KORVID.dll)
function(korvid_code_of target out)
  set(found)
  set(queue ${target})
  set(root TRUE)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item} OR item IN_LIST found)
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(imported OR (NOT root AND type STREQUAL "SHARED_LIBRARY"))
      continue()
    endif()
    set(root FALSE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND found ${item})
    endif()
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${item} ${property})
      if(items)
        list(APPEND queue ${items})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
korvid_code_of(KORVID korvid_dll_code)
foreach(entry IN LISTS KORVID_SHIPPED)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 file)
  if(file IN_LIST KORVID_LINKED_STRIPPED)
    continue()
  endif()
  korvid_code_of(${target} code)
  foreach(part IN LISTS code)
    if(part IN_LIST korvid_dll_code)
      message(FATAL_ERROR "${part} goes into KORVID.dll and ${file}: it can't be compiled for "
                          "${file}'s debug information without changing KORVID.dll")
    endif()
    target_compile_options(${part} PRIVATE
        $<$<COMPILE_LANGUAGE:C,CXX>:-g -ffile-prefix-map=${PROJECT_SOURCE_DIR}=korvid
                                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build>)
  endforeach()
endforeach()

# The install's last step: the binaries stripped, their debug files in
# debug/ of this build, the notices of what is inside each.
set(KORVID_DEBUG_ROOT ${PROJECT_BINARY_DIR}/debug/korvid-${PROJECT_VERSION}-win32)
install(CODE "set(KORVID_INSTALL_ROOT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(KORVID_DEBUG_ROOT \"${KORVID_DEBUG_ROOT}\")
set(KORVID_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(KORVID_OBJDUMP \"${KORVID_OBJDUMP}\")
set(KORVID_NOTICES_DATA \"${KORVID_NOTICES_DATA}\")
set(KORVID_LINKED_STRIPPED \"${KORVID_LINKED_STRIPPED}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/strip_binaries.cmake\")")

# ---- Import libraries for the MSVC toolchain ------------------------------------------
# lib/korvid-sim.lib and lib/korvid-capture.lib with their .def files, beside
# MinGW-w64's lib/libkorvid-*.dll.a, for Visual Studio, clang-cl and lld-link
# (cmake/msvc_import_lib.cmake). llvm-dlltool writes them (Debian: llvm).
if(NOT KORVID_LLVM_DLLTOOL)
  message(FATAL_ERROR "the kit's MSVC import libraries need llvm-dlltool (Debian: llvm)")
endif()
set(msvc_files)
foreach(part IN ITEMS sim capture)
  set(def ${PROJECT_BINARY_DIR}/msvc/korvid-${part}.def)
  set(lib ${PROJECT_BINARY_DIR}/msvc/korvid-${part}.lib)
  add_custom_command(OUTPUT ${def} ${lib}
                     COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:korvid_${part}_dll> -DDEF=${def}
                             -DLIB=${lib} -DOBJDUMP=${KORVID_OBJDUMP}
                             -DDLLTOOL=${KORVID_LLVM_DLLTOOL}
                             -P ${PROJECT_SOURCE_DIR}/cmake/msvc_import_lib.cmake
                     DEPENDS korvid_${part}_dll ${PROJECT_SOURCE_DIR}/cmake/msvc_import_lib.cmake
                     COMMENT "The MSVC import library of korvid-${part}.dll" VERBATIM)
  list(APPEND msvc_files ${def} ${lib})
endforeach()
add_custom_target(korvid_msvc_import_libraries ALL DEPENDS ${msvc_files})
install(FILES ${msvc_files} DESTINATION lib)

# ---- The archive ----------------------------------------------------------------------
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME korvid)
set(CPACK_PACKAGE_VENDOR "the KORVID authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME korvid-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# Everything inside one folder of the archive's name, as an archive of a
# release is expected to unpack.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# No source archive: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
# Every time in the archive is the commit's, so that one commit gives the
# same archive; and SHA256SUMS beside it.
set(CPACK_KORVID_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KORVID_GIT "${GIT_EXECUTABLE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_times.cmake)
# The debug archive, which cmake/package_sums.cmake makes with this.
set(CPACK_KORVID_DEBUG_DIR ${PROJECT_BINARY_DIR}/debug)
set(CPACK_KORVID_DEBUG_CONFIG ${PROJECT_BINARY_DIR}/CPackDebugConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_KORVID_DEBUG_CONFIG} CONTENT [[
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME korvid-debug)
set(CPACK_PACKAGE_VERSION @PROJECT_VERSION@)
set(CPACK_PACKAGE_DESCRIPTION "The debug information of the KORVID kit's binaries")
set(CPACK_PACKAGE_FILE_NAME korvid-@PROJECT_VERSION@-win32-debug)
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALLED_DIRECTORIES "@KORVID_DEBUG_ROOT@;korvid-@PROJECT_VERSION@-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY "@PROJECT_BINARY_DIR@")
]] @ONLY)
set(CPACK_KORVID_DEBUG_FILES)
foreach(entry IN LISTS KORVID_SHIPPED)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 1 file)
  if(NOT file IN_LIST KORVID_LINKED_STRIPPED)
    list(APPEND CPACK_KORVID_DEBUG_FILES korvid-${PROJECT_VERSION}-win32/${file}.debug)
  endif()
endforeach()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_sums.cmake)
include(CPack)
