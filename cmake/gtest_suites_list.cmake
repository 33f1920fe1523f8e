# Run by ctest (see gtest_suites.cmake): lists the suites of ORVAK_SUITE_PROGRAM and registers a
# test for each. A program that is missing or cannot list its tests becomes one failing test, so
# that the run reports it instead of silently running less.
if(NOT EXISTS "${ORVAK_SUITE_PROGRAM}")
  add_test("${ORVAK_SUITE_PREFIX}NOT_BUILT" "${ORVAK_SUITE_PROGRAM}")
  return()
endif()
if(NOT EXISTS "${ORVAK_SUITE_LISTING}" OR "${ORVAK_SUITE_PROGRAM}" IS_NEWER_THAN "${ORVAK_SUITE_LISTING}")
  execute_process(COMMAND "${ORVAK_SUITE_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE suite_listing ERROR_VARIABLE suite_errors RESULT_VARIABLE suite_status TIMEOUT 60)
  if(NOT suite_status EQUAL 0)
    add_test("${ORVAK_SUITE_PREFIX}LISTING_FAILED" "${ORVAK_SUITE_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  set(suite_script "")
  string(REPLACE "\n" ";" suite_lines "${suite_listing}")
  foreach(line IN LISTS suite_lines)
    # A suite's line starts at the first column: "Name." or "Prefix/Name/0.  # TypeParam = ...".
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND suite_script
        "add_test([=[${ORVAK_SUITE_PREFIX}${suite}]=] [=[${ORVAK_SUITE_PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${ORVAK_SUITE_PREFIX}${suite}]=] PROPERTIES TIMEOUT 300 LABELS [=[${ORVAK_SUITE_LABELS}]=])\n")
    endif()
  endforeach()
  file(WRITE "${ORVAK_SUITE_LISTING}" "${suite_script}")
endif()
include("${ORVAK_SUITE_LISTING}")
