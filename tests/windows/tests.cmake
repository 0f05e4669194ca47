# The Wine tests: a test host that loads KORVID.dll as a host would, with a
# services library of its own, runs the module against a board on a virtual
# clock. CTest starts the programs through tests/windows/wine-run.

find_program(KORVID_WINE wine)
if(NOT KORVID_WINE)
  message(WARNING "wine not found: the tests that run KORVID.dll are not registered")
  return()
endif()
set(KORVID_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine-run
    ${KORVID_WINEPREFIX})

# The test's services library, under the configured file name: the ordinals
# of host/hostsvc.def, and one named export for the test host.
get_filename_component(KORVID_HOSTSVC_STEM ${KORVID_HOST_SERVICES_DLL} NAME_WLE)
get_filename_component(KORVID_HOSTSVC_EXT ${KORVID_HOST_SERVICES_DLL} LAST_EXT)
add_library(korvid_test_hostsvc SHARED ${PROJECT_SOURCE_DIR}/tests/windows/hostsvc.cpp
            ${KORVID_HOSTSVC_DEF})
set_target_properties(korvid_test_hostsvc PROPERTIES PREFIX "" OUTPUT_NAME ${KORVID_HOSTSVC_STEM}
                      SUFFIX ${KORVID_HOSTSVC_EXT})
target_include_directories(korvid_test_hostsvc PRIVATE ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(korvid_test_hostsvc PRIVATE KORVID_BUILDING_HOSTSVC)
target_link_options(korvid_test_hostsvc PRIVATE -static)
target_link_libraries(korvid_test_hostsvc PRIVATE korvid_warnings)

# The simulated board, cross-compiled: the same sources as the native tests use.
file(GLOB KORVID_WINE_SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.cpp)
add_library(korvid_wine_sim STATIC ${KORVID_WINE_SIM_SOURCES})
target_include_directories(korvid_wine_sim PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(korvid_wine_sim PRIVATE korvid_warnings)

file(GLOB KORVID_WINE_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*.cpp
     ${PROJECT_SOURCE_DIR}/tests/windows/*.c)
list(REMOVE_ITEM KORVID_WINE_TEST_SOURCES ${PROJECT_SOURCE_DIR}/tests/windows/hostsvc.cpp)
add_executable(korvid_wine_tests ${KORVID_WINE_TEST_SOURCES})
target_include_directories(korvid_wine_tests PRIVATE ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(korvid_wine_tests PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
# Linked statically, so that Wine needs no MinGW runtime DLLs next to it.
target_link_options(korvid_wine_tests PRIVATE -static)
target_link_libraries(korvid_wine_tests PRIVATE korvid_wine_sim korvid_test_hostsvc korvid_warnings)
add_dependencies(korvid_wine_tests KORVID)

# One CTest test per group of cases; the runner fails a group that names no case.
foreach(group IN ITEMS boot config requests poll unload)
  add_test(NAME win32.${group} COMMAND korvid_wine_tests ${group}.)
  set_tests_properties(win32.${group} PROPERTIES TIMEOUT 300 LABELS wine)
endforeach()
