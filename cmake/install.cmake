# `cmake --install`: orvak and orvak-relay (not the demo), man pages and shell completion made
# from the built orvak at build time, the service definitions (systemd units, launchd property
# lists) and example settings files.
include(GNUInstallDirs)

set(orvak_generated ${CMAKE_BINARY_DIR}/packaging)
set(orvak_packaging ${CMAKE_SOURCE_DIR}/packaging)

# Man pages, one per command, from each program's --help, and shell completion from `orvak
# completion`: both run the built programs, so they are written again only when a program is
# relinked. A cross build runs them through its emulator, or goes without them when it has none.
# A sanitizer build is for tests and does not write them unless asked (target
# orvak_install_files): an instrumented orvak takes far longer to answer forty --help calls.
set(orvak_write_docs ON)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Cross build without an emulator: no man pages or shell completion")
  set(orvak_write_docs OFF)
endif()
set(orvak_run -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR})
set(orvak_doc_commands
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${orvak_generated}/man
  COMMAND ${CMAKE_COMMAND} "${orvak_run}" -DPROGRAM=$<TARGET_FILE:orvak> -DNAME=orvak
    -DOUT=${orvak_generated}/man -P ${orvak_packaging}/cmake/help_docs.cmake)
set(orvak_doc_depends orvak ${orvak_packaging}/cmake/help_docs.cmake
  ${orvak_packaging}/man/sections.cmake)
if(TARGET orvak-relay)
  list(APPEND orvak_doc_commands
    COMMAND ${CMAKE_COMMAND} "${orvak_run}" -DPROGRAM=$<TARGET_FILE:orvak-relay>
      -DNAME=orvak-relay -DOUT=${orvak_generated}/man -P ${orvak_packaging}/cmake/help_docs.cmake)
  list(APPEND orvak_doc_depends orvak-relay)
endif()
add_custom_command(OUTPUT ${orvak_generated}/man.stamp
  ${orvak_doc_commands}
  COMMAND ${CMAKE_COMMAND} -E touch ${orvak_generated}/man.stamp
  DEPENDS ${orvak_doc_depends}
  COMMENT "Writing man pages from --help" VERBATIM)

set(orvak_completions ${orvak_generated}/completions)
add_custom_command(
  OUTPUT ${orvak_completions}/orvak.bash ${orvak_completions}/orvak.zsh
    ${orvak_completions}/orvak.fish
  COMMAND ${CMAKE_COMMAND} "${orvak_run}" -DPROGRAM=$<TARGET_FILE:orvak> -DOUT=${orvak_completions}
    -P ${orvak_packaging}/cmake/completions.cmake
  DEPENDS orvak ${orvak_packaging}/cmake/completions.cmake
  COMMENT "Writing shell completion scripts" VERBATIM)

set(orvak_docs_in_all ALL)
if(ORVAK_SANITIZE)
  set(orvak_docs_in_all "")
endif()
if(orvak_write_docs)
  add_custom_target(orvak_install_files ${orvak_docs_in_all}
    DEPENDS ${orvak_generated}/man.stamp ${orvak_completions}/orvak.bash)
else()
  add_custom_target(orvak_install_files)
endif()

install(TARGETS orvak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET orvak-relay)
  install(TARGETS orvak-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(orvak_write_docs)
  install(DIRECTORY ${orvak_generated}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    FILES_MATCHING PATTERN "*.1")

  install(FILES ${orvak_completions}/orvak.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME orvak)
  if(APPLE)
    set(orvak_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  else()
    set(orvak_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  endif()
  install(FILES ${orvak_completions}/orvak.zsh DESTINATION ${orvak_zsh_dir} RENAME _orvak)
  install(FILES ${orvak_completions}/orvak.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME orvak.fish)
endif()

# Settings files to copy to /etc/orvak (they hold secrets once filled in: mode 0600).
install(FILES ${orvak_packaging}/env/relay.env ${orvak_packaging}/env/dispatcher.env
  ${orvak_packaging}/env/wakeup.env DESTINATION ${CMAKE_INSTALL_DATADIR}/orvak/env)

install(CODE "
set(ORVAK_PACKAGING_DIR \"${orvak_packaging}\")
set(ORVAK_STAGE \"${orvak_generated}/services\")
set(ORVAK_BINDIR_RELATIVE \"${CMAKE_INSTALL_BINDIR}\")
set(ORVAK_DATADIR_RELATIVE \"${CMAKE_INSTALL_DATADIR}\")
include(\"${orvak_packaging}/cmake/install_services.cmake\")
")
