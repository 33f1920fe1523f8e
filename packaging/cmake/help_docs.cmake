# Writes one man page per command of a program from its own --help output, walking the
# "Available Commands:" lists (the help command itself is left out). Each page adds ENVIRONMENT
# and FILES from ../man/sections.cmake, EXIT STATUS and SEE ALSO (parent, subcommands and the pages
# sections.cmake names). The help is wrapped so that the page fits 80 columns.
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

# The sections' entries, by page prefix (see sections.cmake).
set(env_prefixes)
set(env_names)
set(env_texts)
set(file_prefixes)
set(file_names)
set(file_texts)
set(see_prefixes)
set(see_pages)
macro(man_env prefix name text)
  list(APPEND env_prefixes "${prefix}")
  list(APPEND env_names "${name}")
  list(APPEND env_texts "${text}")
endmacro()
macro(man_file prefix path text)
  list(APPEND file_prefixes "${prefix}")
  list(APPEND file_names "${path}")
  list(APPEND file_texts "${text}")
endmacro()
macro(man_see prefix)
  foreach(see_page ${ARGN})
    list(APPEND see_prefixes "${prefix}")
    list(APPEND see_pages "${see_page}")
  endforeach()
endmacro()
include("${CMAKE_CURRENT_LIST_DIR}/../man/sections.cmake")

# The columns a line of help may take: the page indents it by 7, and it must fit 80.
set(help_width 72)

# Wraps `line` at blanks into lines of at most help_width characters; a continuation is indented
# to where the line's text (a flag's description after its run of blanks) begins.
function(wrap_line line out)
  string(LENGTH "${line}" length)
  if(length LESS_EQUAL help_width)
    set(${out} "${line}\n" PARENT_SCOPE)
    return()
  endif()
  set(hang 0)
  if(line MATCHES "^( +[^ ]([^ ]| [^ ])*  +)")
    string(LENGTH "${CMAKE_MATCH_1}" hang)
  elseif(line MATCHES "^( *)")
    string(LENGTH "${CMAKE_MATCH_1}" hang)
  endif()
  if(hang GREATER 40)
    set(hang 8)
  endif()
  string(REPEAT " " ${hang} indent)
  set(result "")
  while(length GREATER help_width)
    string(SUBSTRING "${line}" 0 ${help_width} head)
    string(FIND "${head}" " " cut REVERSE)
    if(cut LESS_EQUAL hang)
      # A word too long for the hanging indent: the continuations start further left.
      if(hang LESS_EQUAL 8)
        break()
      endif()
      string(REGEX REPLACE "^ +" "" line "${line}")
      set(hang 8)
      string(REPEAT " " ${hang} indent)
      set(line "${indent}${line}")
      string(LENGTH "${line}" length)
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${cut} part)
    string(REGEX REPLACE " +$" "" part "${part}")
    math(EXPR rest_at "${cut} + 1")
    string(SUBSTRING "${line}" ${rest_at} -1 rest)
    string(REGEX REPLACE "^ +" "" rest "${rest}")
    string(APPEND result "${part}\n")
    set(line "${indent}${rest}")
    string(LENGTH "${line}" length)
  endwhile()
  set(${out} "${result}${line}\n" PARENT_SCOPE)
endfunction()

# `text` with every line wrapped (wrap_line). Semicolons and brackets, which CMake lists treat
# specially, are held aside while the text is a list of lines.
function(wrap_text text out)
  # One control character each, so that the lengths stay right.
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(result "")
  foreach(line IN LISTS lines)
    wrap_line("${line}" wrapped)
    string(APPEND result "${wrapped}")
  endforeach()
  string(REPLACE "${semicolon}" ";" result "${result}")
  string(REPLACE "${open}" "[" result "${result}")
  string(REPLACE "${close}" "]" result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Whether `page` is `prefix` or one of its subcommands' pages.
function(page_has_prefix page prefix out)
  set(${out} FALSE PARENT_SCOPE)
  if(page STREQUAL prefix)
    set(${out} TRUE PARENT_SCOPE)
  else()
    string(LENGTH "${prefix}-" length)
    string(SUBSTRING "${page}" 0 ${length} start)
    if(start STREQUAL "${prefix}-")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# A section of tagged paragraphs (".TP") from the entries of `page` in three parallel lists; each
# name appears once (the first entry that names it).
function(tagged_section page title font prefixes names texts out)
  set(body "")
  set(seen)
  list(LENGTH ${prefixes} count)
  if(count EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET ${prefixes} ${i} prefix)
    list(GET ${names} ${i} name)
    list(GET ${texts} ${i} text)
    page_has_prefix("${page}" "${prefix}" matches)
    if(matches AND NOT name IN_LIST seen)
      list(APPEND seen "${name}")
      roff_escape("${name}" name)
      roff_escape("${text}" text)
      string(APPEND body ".TP\n${font} ${name}\n${text}\n")
    endif()
  endforeach()
  if(body STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} ".SH ${title}\n${body}" PARENT_SCOPE)
  endif()
endfunction()

# `short` is the command's one-line description (from its parent's list; the first help line
# at the top). `parent` is the parent command's page ("" at the top).
function(write_page words short parent)
  # Defaults made from the home directory show as ~, not as the builder's home, and those the
  # environment can change show as built.
  set(unset)
  foreach(variable XDG_STATE_HOME XDG_CONFIG_HOME ORVAK_RELAY_URL ORVAK_FORGEJO_HOST
      ORVAK_MATRIX_HOMESERVER ORVAK_MATRIX_SERVER_NAME ORVAK_SOURCEBOT_HOST ORVAK_BOT_EMAIL_DOMAIN
      ORVAK_RELAY_LISTEN ORVAK_RELAY_SECRET_FILE ORVAK_RELAY_STATE_FILE
      ORVAK_RELAY_REGISTER_TOKEN_FILE)
    list(APPEND unset --unset=${variable})
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${unset} HOME=~ ${EMULATOR} "${PROGRAM}" ${words} --help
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

  # Subcommands: the first word of each line of the "Available Commands:" block.
  set(subcommands)
  set(descriptions)
  string(FIND "${help}" "Available Commands:\n" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${help}" ${at} -1 rest)
    string(REGEX MATCH "Available Commands:\n(  [^\n]*\n)+" block "${rest}")
    string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${block}")
    foreach(name IN LISTS names)
      string(STRIP "${name}" name)
      if(NOT name STREQUAL "help")
        string(REGEX MATCH "\n  ${name} +([^\n]*)" line "${block}")
        list(APPEND subcommands "${name}")
        list(APPEND descriptions "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()

  wrap_text("${help}" wrapped)
  roff_escape("${wrapped}" body)
  roff_escape("${short}" short)
  tagged_section("${page}" ENVIRONMENT ".B" env_prefixes env_names env_texts environment)
  tagged_section("${page}" FILES ".I" file_prefixes file_names file_texts files)

  set(service OFF)
  if(page STREQUAL "orvak-dispatcher-run" OR page STREQUAL "orvak-agent-wakeup" OR
     page STREQUAL "orvak-relay")
    set(service ON)
  endif()
  if(service)
    set(exit_status "0 after a clean shutdown on SIGINT or SIGTERM; 1 when it cannot start (a wrong flag or setting, a port in use, a failed registration) or stops on an error, which it prints on standard error.")
  else()
    set(exit_status "0 when the command succeeded; 1 when it failed, a wrong flag or argument too, with the error on standard error.")
  endif()

  # SEE ALSO: the parent, the subcommands, then the pages sections.cmake adds.
  set(see)
  if(NOT parent STREQUAL "")
    list(APPEND see "${parent}")
  endif()
  foreach(name IN LISTS subcommands)
    list(APPEND see "${page}-${name}")
  endforeach()
  list(LENGTH see_prefixes see_count)
  if(see_count GREATER 0)
    math(EXPR last "${see_count} - 1")
    foreach(i RANGE ${last})
      list(GET see_prefixes ${i} prefix)
      list(GET see_pages ${i} other)
      if(prefix STREQUAL page AND NOT other IN_LIST see)
        list(APPEND see "${other}")
      endif()
    endforeach()
  endif()
  set(see_also "")
  list(LENGTH see see_length)
  set(index 0)
  foreach(other IN LISTS see)
    math(EXPR index "${index} + 1")
    roff_escape("${other}" other)
    if(index LESS see_length)
      string(APPEND see_also ".BR ${other} (1),\n")
    else()
      string(APPEND see_also ".BR ${other} (1)\n")
    endif()
  endforeach()
  if(NOT see_also STREQUAL "")
    set(see_also ".SH \"SEE ALSO\"\n${see_also}")
  endif()

  file(WRITE "${OUT}/${page}.1"
    ".TH ${title} 1 \"\" \"${NAME}\" \"User Commands\"\n"
    # Flags and paths are not hyphenated or stretched.
    ".nh\n.ad l\n"
    ".SH NAME\n${page} \\- ${short}\n"
    ".SH DESCRIPTION\nThe help of \\fB${path}\\fR:\n.PP\n.nf\n${body}.fi\n"
    "${environment}${files}"
    ".SH \"EXIT STATUS\"\n${exit_status}\n"
    "${see_also}")

  list(LENGTH subcommands count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET subcommands ${i} name)
      list(GET descriptions ${i} description)
      set(next ${words} ${name})
      write_page("${next}" "${description}" "${page}")
    endforeach()
  endif()
endfunction()

write_page("" "" "")
