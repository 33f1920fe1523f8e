# fuzz_replay (included by tests/CMakeLists.txt): the fuzz targets compiled by the ordinary build,
# each LLVMFuzzerTestOneInput renamed orvakFuzz_<target>, and a driver that feeds them their
# corpora (fuzz/corpus/<target>/). Registered as the test fuzz_replay, so the plain and the
# sanitizer runs of make test replay every seed and every input that once found a fault.
set(fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${fuzz_dir}/targets/*.cpp)
set(fuzz_target_list "")
foreach(source ${fuzz_target_sources})
  get_filename_component(name ${source} NAME_WE)
  set_source_files_properties(${source} PROPERTIES
    COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=orvakFuzz_${name})
  string(APPEND fuzz_target_list "ORVAK_FUZZ_TARGET(${name})\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_include/fuzz_replay_targets.inc
  CONTENT "${fuzz_target_list}" @ONLY)

add_executable(fuzz_replay ${fuzz_dir}/replay/replay_main.cpp ${fuzz_target_sources})
target_include_directories(fuzz_replay PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_include
  ${fuzz_dir}/targets)
target_link_libraries(fuzz_replay PRIVATE orvak_dispatcher orvak_agent orvak_matrix orvak_codesearch
  orvak_forgejo orvak_shell orvak_events orvak_relay_core Boost::headers)
# Each target is its own translation unit (each renames the entry point): never a unity build.
set_target_properties(fuzz_replay PROPERTIES UNITY_BUILD OFF)
add_test(NAME fuzz_replay COMMAND fuzz_replay ${fuzz_dir}/corpus)
set_tests_properties(fuzz_replay PROPERTIES TIMEOUT 120 LABELS unit)
