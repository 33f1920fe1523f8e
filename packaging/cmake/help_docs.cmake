# Writes one man page per command of a program from its own --help output, walking the
# "Available Commands:" lists (the help command itself is left out).
#   cmake [-DEMULATOR=<command>] -DPROGRAM=<binary> -DNAME=<program name> -DOUT=<directory>
#     -P help_docs.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT PROGRAM OR NOT NAME OR NOT OUT)
  message(FATAL_ERROR "help_docs.cmake needs PROGRAM, NAME and OUT")
endif()
file(MAKE_DIRECTORY "${OUT}")

# Escapes help text for roff: backslashes, minus signs (so that flags copy as typed), and a
# leading dot or quote that would be read as a
# request.
function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# `short` is the command's one-line description (from its parent's list; the first help line
# at the top).
function(write_page words short)
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${words} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE status TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME} ${words} --help failed (${status})")
  endif()
  set(all ${NAME} ${words})
  list(JOIN all " " path)
  list(JOIN all "-" page)
  string(TOUPPER "${page}" title)
  if(short STREQUAL "")
    string(REGEX MATCH "^[^\n]*" short "${help}")
  endif()
  roff_escape("${help}" body)
  roff_escape("${short}" short)
  file(WRITE "${OUT}/${page}.1"
    ".TH ${title} 1 \"\" \"${NAME}\" \"User Commands\"\n"
    ".SH NAME\n${page} \\- ${short}\n"
    ".SH DESCRIPTION\nThe help of \\fB${path}\\fR:\n.PP\n.nf\n${body}.fi\n")

  # Subcommands: the first word of each line of the "Available Commands:" block.
  string(FIND "${help}" "Available Commands:\n" at)
  if(at EQUAL -1)
    return()
  endif()
  string(SUBSTRING "${help}" ${at} -1 rest)
  string(REGEX MATCH "Available Commands:\n(  [^\n]*\n)+" block "${rest}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${block}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    string(REGEX MATCH "\n  ${name} +([^\n]*)" line "${block}")
    set(description "${CMAKE_MATCH_1}")
    if(NOT name STREQUAL "help")
      set(next ${words} ${name})
      write_page("${next}" "${description}")
    endif()
  endforeach()
endfunction()

write_page("" "")
