# The build for this machine: the driver on the native platform, the simulated
# board, the tests, the host program and the benchmarks.

add_library(korvid_driver STATIC ${KORVID_DRIVER_SOURCES}
            ${PROJECT_SOURCE_DIR}/platform/native/platform_native.cpp)
korvid_driver_include_roots(korvid_driver PUBLIC)
target_link_libraries(korvid_driver PRIVATE korvid_warnings)
find_package(Threads REQUIRED)
target_link_libraries(korvid_driver PUBLIC Threads::Threads)

file(GLOB KORVID_SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.cpp)
add_library(korvid_sim STATIC ${KORVID_SIM_SOURCES})
korvid_include_roots(korvid_sim PUBLIC sim)
target_link_libraries(korvid_sim PUBLIC korvid_wire korvid_machine_header Threads::Threads
                      PRIVATE korvid_warnings)

include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB KORVID_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(korvid_test_support STATIC ${KORVID_TEST_SUPPORT})
  korvid_include_roots(korvid_test_support PUBLIC tests)
  target_link_libraries(korvid_test_support PUBLIC korvid_driver korvid_sim GTest::gtest
                        PRIVATE korvid_warnings)

  file(GLOB KORVID_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  # The public header, compiled as plain C.
  add_executable(korvid_tests ${KORVID_TESTS} ${PROJECT_SOURCE_DIR}/tests/public_header_test.c)
  target_link_libraries(korvid_tests PRIVATE korvid_test_support GTest::gtest_main GTest::gmock
                        korvid_warnings)
  target_compile_definitions(korvid_tests PRIVATE
                             KORVID_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # One run of the whole suite, the board's clock being virtual; a failure
  # names the failing cases.
  add_test(NAME korvid_tests COMMAND korvid_tests --gtest_brief=1)
  set_tests_properties(korvid_tests PROPERTIES TIMEOUT 600)

  # The simulated board's own tests: the board alone, without the driver.
  add_executable(korvid_sim_tests ${PROJECT_SOURCE_DIR}/sim/tests/board_test.cpp)
  target_link_libraries(korvid_sim_tests PRIVATE korvid_sim GTest::gtest_main korvid_warnings)
  gtest_discover_tests(korvid_sim_tests TEST_PREFIX sim. DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 60)

  # Tests with several host threads; the thread-sanitizer build runs these.
  file(GLOB KORVID_THREADED_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/threaded/*_test.cpp)
  if(KORVID_THREADED_TESTS)
    add_executable(korvid_threaded_tests ${KORVID_THREADED_TESTS})
    target_link_libraries(korvid_threaded_tests PRIVATE korvid_test_support GTest::gtest_main
                          korvid_warnings)
    add_test(NAME threaded COMMAND korvid_threaded_tests)
    set_tests_properties(threaded PROPERTIES LABELS threaded TIMEOUT 600)
  endif()

  # The tree itself, in the plain build only (the sanitizers would check the
  # same files again): every include against the README's folder table, and
  # the checker against a planted include that looks up.
  if(NOT KORVID_SANITIZE)
    add_executable(korvid_include_order ${PROJECT_SOURCE_DIR}/tests/tree/include_order.cpp)
    target_link_libraries(korvid_include_order PRIVATE korvid_warnings)
    add_test(NAME tree.include_order COMMAND korvid_include_order ${PROJECT_SOURCE_DIR})
    add_test(NAME tree.include_order_catches_an_upward_include
             COMMAND ${CMAKE_COMMAND} -DCHECKER=$<TARGET_FILE:korvid_include_order>
                     -DREADME=${PROJECT_SOURCE_DIR}/README.md
                     -DWORK=${PROJECT_BINARY_DIR}/planted-include
                     -P ${PROJECT_SOURCE_DIR}/tests/tree/planted_include.cmake)
    add_test(NAME tree.include_order_catches_a_private_include
             COMMAND ${CMAKE_COMMAND} -DCHECKER=$<TARGET_FILE:korvid_include_order>
                     -DREADME=${PROJECT_SOURCE_DIR}/README.md
                     -DWORK=${PROJECT_BINARY_DIR}/planted-private-include
                     -P ${PROJECT_SOURCE_DIR}/tests/tree/planted_private_include.cmake)
    set_tests_properties(tree.include_order tree.include_order_catches_an_upward_include
                         tree.include_order_catches_a_private_include
                         PROPERTIES TIMEOUT 60 LABELS tree)
    # Every C and C++ file as clang-format writes it.
    find_program(KORVID_CLANG_FORMAT clang-format)
    if(KORVID_CLANG_FORMAT)
      add_test(NAME tree.format
               COMMAND ${CMAKE_COMMAND} -DCLANG_FORMAT=${KORVID_CLANG_FORMAT}
                       -DSOURCE=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/tests/tree/format.cmake)
      set_tests_properties(tree.format PROPERTIES TIMEOUT 120 LABELS tree)
    else()
      message(WARNING "clang-format not found: no format check (scripts/setup installs it)")
    endif()
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/libraries.cmake)
add_subdirectory(wire)
add_subdirectory(tools)
add_subdirectory(capture)
add_subdirectory(bench)
add_subdirectory(tests/fuzz)
