# Writes the bash, zsh and fish completion scripts of a program from its `completion <shell>`.
#   cmake [-DEMULATOR=<command>] -DPROGRAM=<binary> -DOUT=<directory> -P completions.cmake
cmake_minimum_required(VERSION 3.20)
file(MAKE_DIRECTORY "${OUT}")
foreach(shell bash zsh fish)
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" completion ${shell}
    OUTPUT_FILE "${OUT}/orvak.${shell}" RESULT_VARIABLE status TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} completion ${shell} failed (${status})")
  endif()
endforeach()
