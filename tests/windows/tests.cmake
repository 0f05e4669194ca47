# The Wine tests: a test host that loads KORVID.dll as a host would, binding
# the build's services library to recorders, runs the module against a board
# on a virtual clock. They are GoogleTest tests, as the native ones are, and
# share the native tests' tables (tests/cases/). CTest starts the programs
# through tests/windows/wine-run.

find_program(KORVID_WINE wine)
if(NOT KORVID_WINE)
  message(WARNING "wine not found: the tests that run KORVID.dll are not registered")
  return()
endif()
set(KORVID_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine-run
    ${KORVID_WINEPREFIX})

# ---- GoogleTest, built with the cross compiler ---------------------------------------
# From the sources of Debian's googletest package: the system's libgtest is
# built for this machine, not for 32-bit Windows.
set(KORVID_GOOGLETEST_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's source folder (the one holding src/gtest-all.cc), for the Wine tests")
if(NOT EXISTS ${KORVID_GOOGLETEST_DIR}/src/gtest-all.cc)
  message(FATAL_ERROR
          "The Wine tests need GoogleTest's sources in ${KORVID_GOOGLETEST_DIR}. Install "
          "them with: sudo apt-get install googletest; or set KORVID_GOOGLETEST_DIR to "
          "another copy, or configure with -DBUILD_TESTING=OFF to build without tests.")
endif()
add_library(korvid_wine_gtest STATIC ${KORVID_GOOGLETEST_DIR}/src/gtest-all.cc)
# As system headers, so that the project's warnings don't apply to them.
target_include_directories(korvid_wine_gtest SYSTEM PUBLIC ${KORVID_GOOGLETEST_DIR}/include)
target_include_directories(korvid_wine_gtest PRIVATE ${KORVID_GOOGLETEST_DIR})

# ---- The test host -----------------------------------------------------------------
file(GLOB KORVID_WINE_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*.cpp
     ${PROJECT_SOURCE_DIR}/tests/windows/*.c)
# The machine between the module and the board that can hold back its
# attention, as the native time-out tests use it.
add_executable(korvid_wine_tests ${KORVID_WINE_TEST_SOURCES}
               ${PROJECT_SOURCE_DIR}/tests/support/fault_machine.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/frame_tap.cpp)
korvid_include_roots(korvid_wine_tests PRIVATE tests)
target_link_libraries(korvid_wine_tests PRIVATE korvid_public_header)
target_compile_definitions(korvid_wine_tests PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
# Linked statically, so that Wine needs no MinGW runtime DLLs next to it.
target_link_options(korvid_wine_tests PRIVATE -static)
target_link_libraries(korvid_wine_tests PRIVATE korvid_wine_gtest korvid_wine_sim korvid_windows
                      korvid_warnings)
add_dependencies(korvid_wine_tests KORVID)

# ---- One CTest test per test suite ---------------------------------------------------
# The suites are read from the sources' TEST and TEST_P lines, so that a new
# suite is registered without a list to keep; an edited source configures
# again. The runner fails a run whose filter selects no test.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVID_WINE_TEST_SOURCES})
set(KORVID_WINE_SUITES)
foreach(source IN LISTS KORVID_WINE_TEST_SOURCES)
  file(STRINGS ${source} declarations REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${declaration}")
    list(APPEND KORVID_WINE_SUITES ${suite})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES KORVID_WINE_SUITES)
foreach(suite IN LISTS KORVID_WINE_SUITES)
  # A plain suite's tests are suite.name; a parameterised one's prefix/suite.name/row.
  add_test(NAME win32.${suite}
           COMMAND korvid_wine_tests --gtest_brief=1 "--gtest_filter=${suite}.*:*/${suite}.*")
  set_tests_properties(win32.${suite} PROPERTIES TIMEOUT 300 LABELS wine)
endforeach()
