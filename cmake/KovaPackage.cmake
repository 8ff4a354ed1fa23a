# The Debian package, built by CPack (scripts/package): everything the
# install rules lay out, under /usr, with /etc/kova/kovad.conf as a conffile,
# maintainer scripts that create the kova user and group, and dependencies
# found by dpkg-shlibdeps. Nothing is enabled or started on install.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status daemon that collects status and alerts into one live tree")
# The summary is the first line of the control file's Description; this is
# the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kovad runs on every machine and collects status information and alerts -
from its plug-ins, from local programs and from downstream daemons - into
one cache, a tree of containers holding typed attributes. Every change is
passed on to connected viewers, to monitor plug-ins and to upstream
daemons, so a tree of daemons gives one place a live view of a fleet.
.
This package holds the daemon, its systemd unit, the framework library,
the plug-in modules, the command-line client kova and its web view kova-web.")
set(KOVA_PACKAGE_MAINTAINER "kova developers <kova@example.org>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KOVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Files go in with their absolute paths (/usr/..., /etc/kova/kovad.conf).
# Whatever prefix the build tree was configured with, the package installs
# under /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Runtime libraries from dpkg-shlibdeps; libkiv is the package's own and is
# found through the programs' RPATH. adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
