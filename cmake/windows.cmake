# The 32-bit Windows build: KORVID.dll as it ships, the check of its export
# and import tables, and the tests that load it under Wine.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "KORVID.dll is a 32-bit module; use cmake/toolchain-mingw32.cmake")
endif()

set(KORVID_HOST_SERVICES_DLL "hostsvc.dll" CACHE STRING
    "File name of the host's services library that KORVID.dll imports by ordinal")
if(NOT KORVID_HOST_SERVICES_DLL MATCHES "^[A-Za-z0-9_.-]+\\.[Dd][Ll][Ll]$")
  message(FATAL_ERROR "KORVID_HOST_SERVICES_DLL must be a plain file name ending in .dll")
endif()
if(NOT KORVID_DLLTOOL)
  set(KORVID_DLLTOOL ${CMAKE_DLLTOOL})
endif()
if(NOT KORVID_OBJDUMP)
  set(KORVID_OBJDUMP ${CMAKE_OBJDUMP})
endif()
# llvm-dlltool writes the kit's MSVC import libraries (cmake/package.cmake).
find_program(KORVID_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15
                                       llvm-dlltool-14)

# Every program and DLL of the build in one folder, so that the loader finds
# KORVID.dll and the services library next to the test host.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# ---- The services library's ordinals ------------------------------------------
# The .def of the source tree, with the configured file name as its LIBRARY.
set(KORVID_HOSTSVC_DEF_SOURCE ${PROJECT_SOURCE_DIR}/host/hostsvc.def)
set(KORVID_HOSTSVC_DEF ${PROJECT_BINARY_DIR}/host/hostsvc.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVID_HOSTSVC_DEF_SOURCE})
file(READ ${KORVID_HOSTSVC_DEF_SOURCE} KORVID_HOSTSVC_DEF_BODY)
file(CONFIGURE OUTPUT ${KORVID_HOSTSVC_DEF}
     CONTENT "LIBRARY \"${KORVID_HOST_SERVICES_DLL}\"\n${KORVID_HOSTSVC_DEF_BODY}" @ONLY)

# The import library that KORVID.dll links against: by ordinal, no names.
set(KORVID_HOSTSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/host/libhostsvc_ordinals.a)
add_custom_command(
  OUTPUT ${KORVID_HOSTSVC_IMPORT_LIB}
  COMMAND ${KORVID_DLLTOOL} --input-def ${KORVID_HOSTSVC_DEF}
          --dllname ${KORVID_HOST_SERVICES_DLL} --output-lib ${KORVID_HOSTSVC_IMPORT_LIB}
  DEPENDS ${KORVID_HOSTSVC_DEF}
  COMMENT "Import library of ${KORVID_HOST_SERVICES_DLL} (ordinals 12, 20, 44)"
  VERBATIM)
add_custom_target(korvid_hostsvc_import DEPENDS ${KORVID_HOSTSVC_IMPORT_LIB})

# ---- KORVID.dll ------------------------------------------------------------------
# korvid_module_dll(TARGET SOURCE...): a build of the module from the driver's
# sources, or from SOURCEs that stand in for some of them (a variant such as
# KORVID_planted), with the module's one list of compile and link flags. The
# C++ runtime and libgcc go inside the module: it imports from no DLL but
# msvcrt.dll, kernel32.dll and the services library. Without the stdcall
# fixup, korvid.def's plain device_init only links against a cdecl function
# (a stdcall one would be named device_init@24). No link time in the header:
# the same sources give the same bytes, which is how the kit's test tells
# that KORVID.dll is the same with and without it.
function(korvid_module_dll target)
  add_library(${target} SHARED ${ARGN} ${PROJECT_SOURCE_DIR}/module/dll_main_windows.cpp
              ${PROJECT_SOURCE_DIR}/platform/windows/platform_windows.cpp
              ${PROJECT_SOURCE_DIR}/platform/windows/korvid.def)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME KORVID SUFFIX ".dll")
  korvid_driver_include_roots(${target} PRIVATE)
  target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++
                      -Wl,--disable-stdcall-fixup $<$<CONFIG:Release,MinSizeRel>:-s>)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
  add_dependencies(${target} korvid_hostsvc_import)
  target_link_libraries(${target} PRIVATE korvid_warnings ${KORVID_HOSTSVC_IMPORT_LIB})
  # Each shipped binary carries a version resource (cmake/version.rc).
  korvid_release_binary(${target} ${PROJECT_SOURCE_DIR}/platform/windows/korvid.rc)
endfunction()
enable_language(RC)
korvid_module_dll(KORVID ${KORVID_DRIVER_SOURCES})

# ---- What a program that loads KORVID.dll here runs with ----------------------------
# The services library and the import patch (korvid_windows).
add_subdirectory(winhost)

# The simulated board, cross-compiled: the same sources as the native tests use.
file(GLOB KORVID_WINE_SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.cpp)
add_library(korvid_wine_sim STATIC ${KORVID_WINE_SIM_SOURCES})
korvid_include_roots(korvid_wine_sim PUBLIC sim)
target_link_libraries(korvid_wine_sim PUBLIC korvid_wire korvid_machine_header PRIVATE korvid_warnings)

# ---- What a host author receives ---------------------------------------------------
install(FILES $<TARGET_FILE:KORVID> DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/include/korvid.h ${PROJECT_SOURCE_DIR}/include/korvid_hostsvc.h
        DESTINATION include)
install(FILES ${KORVID_HOSTSVC_DEF} DESTINATION host)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-authors.md DESTINATION docs)

# ---- Tests -------------------------------------------------------------------------
include(CTest)
if(BUILD_TESTING)
  # The module's export and import tables, read with objdump.
  add_test(NAME dll_tables
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-dll-imports
                   --objdump ${KORVID_OBJDUMP} --services ${KORVID_HOST_SERVICES_DLL}
                   $<TARGET_FILE:KORVID>)

  include(${PROJECT_SOURCE_DIR}/tests/windows/tests.cmake)
endif()

# The wire protocol's reader, which capture, the kit and korvid-host.exe use.
include(${PROJECT_SOURCE_DIR}/cmake/libraries.cmake)
add_subdirectory(wire)

# korvid-host.exe: after the tests, whose Wine settings its own test uses.
add_subdirectory(tools)

# The host author's kit: korvid-sim.dll, the reference host, their tests.
option(KORVID_KIT "Build and install the host author's kit beside KORVID.dll" ON)
if(KORVID_KIT)
  add_subdirectory(kit)
endif()
add_subdirectory(capture)

# The kit as a release: its top files, the notices and the archive.
if(KORVID_KIT)
  include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
endif()
