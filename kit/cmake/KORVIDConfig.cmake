# The KORVID kit as a CMake package, for a host program built for 32-bit
# Windows with MinGW-w64, clang, Visual Studio (-A Win32) or clang-cl:
#
#     find_package(KORVID CONFIG REQUIRED)
#     add_executable(host host.c)
#     target_link_libraries(host PRIVATE KORVID::sim KORVID::capture)
#
# Point CMAKE_PREFIX_PATH (or KORVID_DIR) at the kit's folder. Targets:
#
#   KORVID::headers    include/: korvid.h, korvid_hostsvc.h, korvid_sim.h, korvid_capture.h
#   KORVID::sim        korvid-sim.dll and its import library, with the headers
#   KORVID::capture    korvid-capture.dll and its import library, with the headers
#
# The import libraries are lib/korvid-*.lib for the MSVC toolchain (cl,
# clang-cl: MSVC or CMAKE_C_COMPILER_FRONTEND_VARIANT MSVC) and
# lib/libkorvid-*.dll.a for MinGW-w64 and clang's GNU mode.
#
# Variables:
#
#   KORVID_DLL             KORVID.dll, which a host loads at run time and never links
#   KORVID_FIRMWARE_DIR    the example firmware files the board asks for
#   KORVID_HOSTSVC_DEF     host/hostsvc.def: the ordinals of the host's services library
#   KORVID_RUNTIME_FILES   the DLLs a host runs with, beside it: KORVID.dll,
#                          korvid-sim.dll and korvid-capture.dll
#   KORVID_VERSION         the kit's version
#
# The package holds no path of its own: every file is found from this one.
get_filename_component(_korvid_kit "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KORVID_FOUND FALSE)
  set(KORVID_NOT_FOUND_MESSAGE
      "the KORVID kit is for 32-bit Windows programs; this build is for ${CMAKE_SYSTEM_NAME}")
  return()
endif()
foreach(_korvid_file IN ITEMS KORVID.dll korvid-sim.dll korvid-capture.dll include/korvid.h
                              include/korvid_hostsvc.h
                              include/korvid_sim.h include/korvid_capture.h host/hostsvc.def
                              lib/libkorvid-sim.dll.a lib/libkorvid-capture.dll.a
                              lib/korvid-sim.lib lib/korvid-capture.lib firmware)
  if(NOT EXISTS "${_korvid_kit}/${_korvid_file}")
    set(KORVID_FOUND FALSE)
    set(KORVID_NOT_FOUND_MESSAGE "the kit at ${_korvid_kit} lacks ${_korvid_file}")
    unset(_korvid_file)
    unset(_korvid_kit)
    return()
  endif()
endforeach()
unset(_korvid_file)

if(NOT TARGET KORVID::headers)
  add_library(KORVID::headers INTERFACE IMPORTED)
  set_target_properties(KORVID::headers PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${_korvid_kit}/include")
  set(_korvid_implib "${_korvid_kit}/lib/libkorvid-@.dll.a")
  if(MSVC OR CMAKE_C_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC"
     OR CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(_korvid_implib "${_korvid_kit}/lib/korvid-@.lib")
  endif()
  foreach(_korvid_part IN ITEMS sim capture)
    string(REPLACE "@" "${_korvid_part}" _korvid_part_implib "${_korvid_implib}")
    add_library(KORVID::${_korvid_part} SHARED IMPORTED)
    set_target_properties(KORVID::${_korvid_part} PROPERTIES
                          IMPORTED_LOCATION "${_korvid_kit}/korvid-${_korvid_part}.dll"
                          IMPORTED_IMPLIB "${_korvid_part_implib}"
                          INTERFACE_LINK_LIBRARIES KORVID::headers)
  endforeach()
  unset(_korvid_part_implib)
  unset(_korvid_implib)
  unset(_korvid_part)
endif()

set(KORVID_DLL "${_korvid_kit}/KORVID.dll")
set(KORVID_FIRMWARE_DIR "${_korvid_kit}/firmware")
set(KORVID_HOSTSVC_DEF "${_korvid_kit}/host/hostsvc.def")
set(KORVID_RUNTIME_FILES "${KORVID_DLL}" "${_korvid_kit}/korvid-sim.dll"
    "${_korvid_kit}/korvid-capture.dll")
unset(_korvid_kit)
