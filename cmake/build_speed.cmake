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
