# The build for this machine: the driver on the native platform, the simulated
# board, the tests, the host program and the benchmarks.

add_library(korvid_driver STATIC ${KORVID_DRIVER_SOURCES}
            ${PROJECT_SOURCE_DIR}/platform/native/platform_native.cpp)
target_include_directories(korvid_driver PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(korvid_driver PRIVATE korvid_warnings)
find_package(Threads REQUIRED)
target_link_libraries(korvid_driver PUBLIC Threads::Threads)

file(GLOB KORVID_SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.cpp)
add_library(korvid_sim STATIC ${KORVID_SIM_SOURCES})
target_include_directories(korvid_sim PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(korvid_sim PRIVATE korvid_warnings PUBLIC Threads::Threads)

include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB KORVID_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(korvid_test_support STATIC ${KORVID_TEST_SUPPORT})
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

  # Tests with several host threads; the thread-sanitizer build runs these.
  file(GLOB KORVID_THREADED_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/threaded/*_test.cpp)
  if(KORVID_THREADED_TESTS)
    add_executable(korvid_threaded_tests ${KORVID_THREADED_TESTS})
    target_link_libraries(korvid_threaded_tests PRIVATE korvid_test_support GTest::gtest_main
                          korvid_warnings)
    add_test(NAME threaded COMMAND korvid_threaded_tests)
    set_tests_properties(threaded PROPERTIES LABELS threaded TIMEOUT 600)
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/libraries.cmake)
add_subdirectory(wire)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_subdirectory(tools)
endif()
add_subdirectory(capture)
if(EXISTS ${PROJECT_SOURCE_DIR}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/CMakeLists.txt)
  add_subdirectory(tests/fuzz)
endif()
