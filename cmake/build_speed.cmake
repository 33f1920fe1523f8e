# Build speed on small machines.
# Debug information: line tables and function names (-g1) are what sanitizer reports, perf and
# backtraces need; full debug information triples the object files and the link time.
option(ORVAK_FULL_DEBUG_INFO "Build with full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT ORVAK_FULL_DEBUG_INFO)
  foreach(config RELWITHDEBINFO DEBUG)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
endif()

# The LLVM linker, when installed, links the test executables several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" ORVAK_HAVE_LLD)
if(ORVAK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Start-up time: a program records only the shared libraries it calls, so that none is loaded for
# nothing at every start (libcurl, loaded on first use, is not one of them).
check_linker_flag(CXX "LINKER:--as-needed" ORVAK_HAVE_AS_NEEDED)
if(ORVAK_HAVE_AS_NEEDED)
  add_link_options(LINKER:--as-needed)
endif()

# Batched translation units: `make test` compiles each module's and each test suite's files in
# batches of eight, which parses the shared headers and instantiates their templates once per batch
# instead of once per file. Off by default, so that a developer's rebuild after one edit stays small.
option(ORVAK_UNITY_BUILD "Compile each module's and test suite's files in batches (make test turns it on)" OFF)

# orvak_batch(TARGET): compiles TARGET's files in batches when ORVAK_UNITY_BUILD is on.
function(orvak_batch target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ORVAK_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# Test code is compiled without optimisation outside the sanitizer builds (which are unoptimised
# anyway): optimising GoogleTest's templates takes more than half of a test file's compile time and
# buys nothing, while the code under test keeps the build type's optimisation.
set(ORVAK_TEST_COMPILE_OPTIONS "")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ORVAK_TEST_COMPILE_OPTIONS -O0)
endif()
