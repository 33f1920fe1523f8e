# orvak_suite_tests(TARGET PREFIX LABELS): registers one test per GoogleTest suite of TARGET (run as
# `TARGET --gtest_filter=Suite.*`) instead of one per test. The sanitizer passes use it: a sanitized
# test program spends 0.1-0.3 s starting and checking for leaks at exit, and started once per test
# that is a third of those passes' time. The suites are listed when ctest starts, as the standard
# per-test discovery does, and listed again only after the program was rebuilt.
function(orvak_suite_tests target prefix labels)
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ORVAK_SUITE_PROGRAM \"$<TARGET_FILE:${target}>\")
set(ORVAK_SUITE_PREFIX \"${prefix}\")
set(ORVAK_SUITE_LABELS \"${labels}\")
set(ORVAK_SUITE_LISTING \"${listing}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
