# The build for this machine: the driver on the native platform, the simulated
# board, the tests, the host program and the benchmarks.

add_library(korvid_driver STATIC ${KORVID_DRIVER_SOURCES}
            ${PROJECT_SOURCE_DIR}/platform/native/platform_native.cpp)
korvid_driver_include_roots(korvid_driver PUBLIC)
target_link_libraries(korvid_driver PRIVATE korvid_warnings)
find_package(Threads REQUIRED)
target_link_libraries(korvid_driver PUBLIC Threads::Threads)

include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Each folder declares its own library and its own tests; the driver's
# tests (tests/) come last, for the fuzz targets copy the libraries before.
include(${PROJECT_SOURCE_DIR}/cmake/libraries.cmake)
add_subdirectory(wire)
add_subdirectory(sim)
add_subdirectory(tools)
add_subdirectory(capture)
add_subdirectory(bench)
add_subdirectory(tests)
