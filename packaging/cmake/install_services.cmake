# Install-time part of the installation: the systemd units and launchd property lists name the
# programs by their installed path, so they are written for the prefix actually installed to.
# Expects ORVAK_PACKAGING_DIR, ORVAK_STAGE, ORVAK_BINDIR_RELATIVE and ORVAK_DATADIR_RELATIVE.

set(ORVAK_BINDIR "${CMAKE_INSTALL_PREFIX}/${ORVAK_BINDIR_RELATIVE}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(ORVAK_SYSCONFDIR "/etc")
else()
  set(ORVAK_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()

string(MD5 stage_key "${CMAKE_INSTALL_PREFIX}")
set(stage "${ORVAK_STAGE}/${stage_key}")
file(REMOVE_RECURSE "${stage}")

file(GLOB plists "${ORVAK_PACKAGING_DIR}/launchd/*.plist.in")
set(plist_files)
foreach(template IN LISTS plists)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${stage}/launchd/${name}" @ONLY)
  list(APPEND plist_files "${stage}/launchd/${name}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORVAK_DATADIR_RELATIVE}/orvak/launchd"
  TYPE FILE FILES ${plist_files})

if(NOT APPLE)
  file(GLOB units "${ORVAK_PACKAGING_DIR}/systemd/*.service.in")
  set(unit_files)
  foreach(template IN LISTS units)
    get_filename_component(name "${template}" NAME)
    string(REGEX REPLACE "\\.in$" "" name "${name}")
    configure_file("${template}" "${stage}/systemd/${name}" @ONLY)
    list(APPEND unit_files "${stage}/systemd/${name}")
  endforeach()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
    FILES ${unit_files})
  configure_file("${ORVAK_PACKAGING_DIR}/systemd/orvak.sysusers" "${stage}/sysusers/orvak.conf"
    COPYONLY)
  configure_file("${ORVAK_PACKAGING_DIR}/systemd/orvak.tmpfiles" "${stage}/tmpfiles/orvak.conf"
    COPYONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" TYPE FILE
    FILES "${stage}/sysusers/orvak.conf")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d" TYPE FILE
    FILES "${stage}/tmpfiles/orvak.conf")
endif()
