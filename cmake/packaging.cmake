# `make package`: a Debian package of orvak and orvak-relay (a tarball where dpkg is missing,
# e.g. on macOS). The package's dependencies are read from the libraries the programs link, plus
# libcurl, which they load at run time.
set(CPACK_PACKAGE_NAME orvak)
set(CPACK_PACKAGE_VENDOR "OLMA")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "orvak maintainers <orvak@olma.internal>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "monorepo toolkit: dispatcher, webhook relay and wakeup listeners for agent slots")
set(CPACK_PACKAGE_DESCRIPTION
  "orvak hands forge and chat requests to AI coding agents working in slots (git worktrees).\n\
It provides the orvak command (dispatcher, wakeup listener, slot and forge commands) and\n\
orvak-relay, the webhook relay, with systemd units, shell completion and man pages.")
set(CPACK_STRIP_FILES ON)
# Install with DESTDIR so that the service files are written for the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

find_program(ORVAK_DPKG_DEB dpkg-deb)
if(ORVAK_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when the first HTTP call is made, not linked, so the library scan cannot see it;
# the dependencies it finds are added to this one. (libcurl4t64 is its name from Debian 13 on.)
# adduser creates the orvak user where systemd-sysusers is missing (the postinst prefers it); the
# purge removes the user with userdel and groupdel (passwd, always installed).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0) | libcurl4t64, adduser")
# git and zstd are run by some commands; bash-completion loads the completion in new shells.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, zstd, bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
