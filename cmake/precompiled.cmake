# Precompiled headers: every translation unit of the project includes the JSON library, {fmt} and
# tl::expected (and every test GoogleTest), which dominate compile time on small machines. Two
# headers are compiled once per build directory and reused by every target: one for the libraries
# and programs, one (with GoogleTest) for the tests.
set(ORVAK_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
set(ORVAK_TEST_PCH_HEADERS ${ORVAK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

option(ORVAK_PCH "Build with precompiled headers" ON)

if(ORVAK_PCH)
  add_library(orvak_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(orvak_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected
    Threads::Threads)
  target_precompile_headers(orvak_pch PRIVATE ${ORVAK_PCH_HEADERS})
endif()

# orvak_precompile(TARGET [TESTS]): gives TARGET the project's precompiled headers.
function(orvak_precompile target)
  if(NOT ORVAK_PCH)
    return()
  endif()
  if("TESTS" IN_LIST ARGN)
    if(NOT TARGET orvak_test_pch)
      add_library(orvak_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
      target_link_libraries(orvak_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
        tl::expected Threads::Threads GTest::gtest GTest::gmock)
      target_precompile_headers(orvak_test_pch PRIVATE ${ORVAK_TEST_PCH_HEADERS})
      # Compiled as the tests are (a precompiled header is used only with the same optimisation).
      target_compile_options(orvak_test_pch PRIVATE ${ORVAK_TEST_COMPILE_OPTIONS})
    endif()
    target_precompile_headers(${target} REUSE_FROM orvak_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM orvak_pch)
  endif()
endfunction()
