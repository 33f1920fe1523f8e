# Start-up of the orvak command: agents run it many times a minute, and with its C++ runtime and
# C++ libraries as shared objects the dynamic loader (mapping them, resolving and relocating
# thousands of symbols against libstdc++) takes a third of every short run. On Linux, outside
# sanitizer builds, a program given to orvak_static_runtime() carries libstdc++, libgcc, {fmt},
# yaml-cpp and RE2 itself and loads only the C library. Libraries and tests keep linking the
# shared ones: the choice is made per program through the ORVAK_STATIC_RUNTIME target property,
# which the link interfaces of orvak_fmt, orvak_yaml and orvak_re2 read.
option(ORVAK_STATIC_RUNTIME "Link the orvak command's C++ runtime and C++ libraries statically" ON)

set(orvak_static_runtime OFF)
if(ORVAK_STATIC_RUNTIME AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ORVAK_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
    OUTPUT_VARIABLE orvak_libstdcxx_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_library(ORVAK_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
  find_library(ORVAK_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
  # Distributions ship {fmt} 9 as a shared library only; its compiled part is built here
  # (cmake/fmt_library.cpp holds that version's instantiations).
  if(IS_ABSOLUTE "${orvak_libstdcxx_archive}" AND EXISTS "${orvak_libstdcxx_archive}"
     AND ORVAK_YAML_CPP_ARCHIVE AND ORVAK_RE2_ARCHIVE AND fmt_VERSION VERSION_GREATER_EQUAL 9
     AND fmt_VERSION VERSION_LESS 10)
    set(orvak_static_runtime ON)
  endif()
endif()
message(STATUS "orvak with a static C++ runtime: ${orvak_static_runtime}")

set(orvak_static_genex "$<BOOL:$<TARGET_PROPERTY:ORVAK_STATIC_RUNTIME>>")

# {fmt}
add_library(orvak_fmt INTERFACE)
if(orvak_static_runtime)
  add_library(orvak_fmt_static STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt_library.cpp)
  target_include_directories(orvak_fmt_static SYSTEM PUBLIC
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(orvak_fmt SYSTEM INTERFACE
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(orvak_fmt INTERFACE $<IF:${orvak_static_genex},orvak_fmt_static,fmt::fmt>)
else()
  target_link_libraries(orvak_fmt INTERFACE fmt::fmt)
endif()

# yaml-cpp
add_library(orvak_yaml INTERFACE)
if(orvak_static_runtime)
  target_include_directories(orvak_yaml SYSTEM INTERFACE
    $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(orvak_yaml INTERFACE
    $<IF:${orvak_static_genex},${ORVAK_YAML_CPP_ARCHIVE},yaml-cpp>)
else()
  target_link_libraries(orvak_yaml INTERFACE yaml-cpp)
endif()

# RE2. Its pkg-config file adds -pthread to the compile flags, which would make the shared
# precompiled headers unusable for every target linking it: take its include directories and
# libraries only.
add_library(orvak_re2 INTERFACE)
target_include_directories(orvak_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
target_link_directories(orvak_re2 INTERFACE ${RE2_LIBRARY_DIRS})
if(orvak_static_runtime)
  target_link_libraries(orvak_re2 INTERFACE
    "$<IF:${orvak_static_genex},${ORVAK_RE2_ARCHIVE},${RE2_LIBRARIES}>" Threads::Threads)
else()
  target_link_libraries(orvak_re2 INTERFACE ${RE2_LIBRARIES})
endif()

# orvak_static_runtime(TARGET): TARGET, a program, links its C++ runtime and C++ libraries
# statically where the build allows it (see above); elsewhere nothing changes.
function(orvak_static_runtime target)
  if(NOT orvak_static_runtime)
    return()
  endif()
  set_target_properties(${target} PROPERTIES ORVAK_STATIC_RUNTIME ON)
  # Unused sections of the archives (libstdc++, RE2 and yaml-cpp are built function by function)
  # and of the project's templates are left out, so that a run maps fewer pages of code.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  # The LLVM linker otherwise scatters start-up code (static initialisers, main) and cold code
  # through .text; grouped, a short run touches fewer pages of the program.
  if(ORVAK_HAVE_LLD)
    target_link_options(${target} PRIVATE LINKER:-z,keep-text-section-prefix)
  endif()
endfunction()
