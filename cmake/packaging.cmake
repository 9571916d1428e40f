# Install layout and the Debian package.
#   /usr/bin/tarvel                      the service
#   /usr/share/tarvel/defaults/          shipped defaults (package-owned, read-only)
#   /usr/lib/systemd/system/tarvel.service  the unit (systemd reads units there too)
#   /var/lib/tarvel                      the work directory, made by the maintainer scripts:
#                                        data/ is the service's, defaults links to the package's
include(GNUInstallDirs)

# Installing (and so cpack) takes what is built: scripts/package builds the service alone
# first, instead of cpack building every test and benchmark on one core.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES defaults/config.json defaults/app-manifest.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvel/defaults)
install(FILES packaging/tarvel.service DESTINATION lib/systemd/system)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel)
set(CPACK_PACKAGE_VENDOR "tarvel")
set(CPACK_PACKAGE_CONTACT "${TARVEL_AUTHOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Philips Hue bridge adapter for the hub's MQTT bus")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package ships the binary stripped (about 2 MB of its 80 MB are code): cpack moves the
# debug information into tarvel-dbgsym_<version>_<arch>.ddeb beside it, for gdb and crash
# reports (install it next to the package to get symbols). It strips by itself, so
# CPACK_STRIP_FILES stays off: stripped first, there would be nothing left to move.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
