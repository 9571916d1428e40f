# Install layout and the Debian package.
#   /usr/bin/tarvel                      the service
#   /usr/share/tarvel/defaults/          shipped defaults (package-owned, read-only)
#   /usr/lib/systemd/system/tarvel.service  the unit (systemd reads units there too)
#   /usr/share/man/man8/tarvel.8.gz      the manual page
#   /usr/share/doc/tarvel/               README.md, copyright, changelog.gz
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
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants the manual page and the changelog gzipped, without a time stamp in the gzip
# header (the package stays the same for the same sources). They are made with the service,
# the one target scripts/package builds before cpack installs.
set(TARVEL_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/tarvel.8.in ${TARVEL_PACKAGE_DOCS}/tarvel.8 @ONLY)
configure_file(packaging/changelog ${TARVEL_PACKAGE_DOCS}/changelog COPYONLY)
foreach(doc tarvel.8 changelog)
  add_custom_command(OUTPUT ${TARVEL_PACKAGE_DOCS}/${doc}.gz
                     COMMAND sh -c "gzip -9n <${doc} >${doc}.gz"
                     WORKING_DIRECTORY ${TARVEL_PACKAGE_DOCS}
                     DEPENDS ${TARVEL_PACKAGE_DOCS}/${doc} VERBATIM)
endforeach()
add_custom_target(tarvel_package_docs
                  DEPENDS ${TARVEL_PACKAGE_DOCS}/tarvel.8.gz ${TARVEL_PACKAGE_DOCS}/changelog.gz)
add_dependencies(tarvel tarvel_package_docs)
install(FILES ${TARVEL_PACKAGE_DOCS}/tarvel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TARVEL_PACKAGE_DOCS}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel)
set(CPACK_PACKAGE_VENDOR "tarvel")
# The maintainer is the project's role address, the one the discovery report names too.
set(CPACK_PACKAGE_CONTACT "${TARVEL_AUTHOR}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarvel maintainers <${TARVEL_AUTHOR}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Philips Hue bridge adapter for the hub's MQTT bus")
# The extended description: cpack indents it and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarvel connects one Philips Hue bridge on the local network to the MQTT
broker of a smart-home hub, whose components speak JSON messages of the tesk
protocol. It finds and pairs with the bridge, describes its lights, rooms,
zones and sensors to the hub, switches, dims and colours the lights on the
hub's commands, and reports changes of lights, switches, motion,
temperature, light level and batteries as they happen.

It is for a controller that runs such a hub beside its broker (mosquitto,
say): the package runs tarvel as a sandboxed systemd service under its own
system user, with its configuration in /var/lib/tarvel and its log in
/var/log/velmoranth/tarvel.")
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
# The package ships the binary stripped (about 2 MB of its 99 MB are code): cpack moves the
# debug information into tarvel-dbgsym_<version>_<arch>.ddeb beside it, for gdb and crash
# reports (install it next to the package to get symbols). It strips by itself, so
# CPACK_STRIP_FILES stays off: stripped first, there would be nothing left to move.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/dbgsym_fixup.cmake)
include(CPack)
