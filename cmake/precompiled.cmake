# Precompiled headers: every translation unit of the project includes the JSON library, {fmt} and
# tl::expected (and every test GoogleTest), which dominate compile time on small machines.
set(ORVAK_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
set(ORVAK_TEST_PCH_HEADERS ${ORVAK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

option(ORVAK_PCH "Build with precompiled headers" ON)

# orvak_precompile(TARGET [TESTS]): gives TARGET the project's precompiled headers.
function(orvak_precompile target)
  if(NOT ORVAK_PCH)
    return()
  endif()
  if("TESTS" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE ${ORVAK_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${ORVAK_PCH_HEADERS})
  endif()
endfunction()
