# vornik_add_test(<name> SOURCES ... LIBS ...)
# One GoogleTest binary; its cases are listed at ctest time so building stays fast.
include(GoogleTest)
find_package(GTest QUIET)

# Nearly every test unit parses GoogleTest, the JSON library and Asio's coroutine headers,
# which is most of its compile time: they are parsed once, into one precompiled header that
# every test target reuses. Every test target links vornik_common so that the macros the
# header was built with are the same everywhere (a mismatch silently turns it off).
if(VORNIK_TESTS)
  add_library(vornik_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(vornik_test_pch PRIVATE vornik_common GTest::gmock GTest::gtest)
  target_compile_definitions(vornik_test_pch PRIVATE
    VORNIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORNIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(vornik_test_pch PRIVATE
    <algorithm> <chrono> <filesystem> <fstream> <functional> <memory> <optional> <string> <thread> <vector>
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/thread_pool.hpp>)
endif()

function(vornik_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vornik_common GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VORNIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORNIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM vornik_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VORNIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORNIK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
