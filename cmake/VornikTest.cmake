# vornik_add_test(<name> SOURCES ... LIBS ...)
# One GoogleTest binary; its cases are listed at ctest time so building stays fast.
include(GoogleTest)
find_package(GTest QUIET)

function(vornik_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VORNIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORNIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VORNIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORNIK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
