# Debian packages (make package): kiv-common (the interface and the icon),
# kiv-server (the headless program with its systemd unit for a central
# server) and kiv-desktop (the desktop program with its desktop entry).
include(GNUInstallDirs)

set(KIV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${KIV_PACKAGING_DIR}/kiv.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${KIV_PACKAGING_DIR}/kiv.sysusers DESTINATION lib/sysusers.d RENAME kiv.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kiv-server COMPONENT server)

# The relay box ships with its own unit once its program exists in this build.
if(TARGET kiv-relaybox AND EXISTS ${KIV_PACKAGING_DIR}/kiv-relaybox.service)
  install(TARGETS kiv-relaybox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relaybox)
  install(FILES ${KIV_PACKAGING_DIR}/kiv-relaybox.service DESTINATION lib/systemd/system COMPONENT relaybox)
  set(KIV_PACKAGE_RELAYBOX ON)
endif()

# The interface, as ui/ builds it into static/ (make ui), where kiv looks for
# it beside its own folder: /usr/bin/../share/kiv/static.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/static COMPONENT common)
install(FILES ${KIV_PACKAGING_DIR}/kiv.ico DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/packaging COMPONENT common)

if(TARGET kiv-desktop)
  install(TARGETS kiv-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  install(FILES ${KIV_PACKAGING_DIR}/kiv.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${KIV_PACKAGING_DIR}/kiv.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
          COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KIV")
set(CPACK_PACKAGE_CONTACT "KIV maintainers <kiv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KIV — lecture attendance by QR code")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_COMPONENTS_ALL common server desktop)
if(KIV_PACKAGE_RELAYBOX)
  list(APPEND CPACK_COMPONENTS_ALL relaybox)
endif()
if(NOT TARGET kiv-desktop)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL desktop)
endif()

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME kiv-common)
set(CPACK_DEBIAN_COMMON_DESCRIPTION "KIV — the interface served by the server and the desktop program")
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kiv-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "KIV — the attendance server, with a systemd unit for a college's central server")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "kiv-common (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${KIV_PACKAGING_DIR}/deb/server/postinst ${KIV_PACKAGING_DIR}/deb/server/prerm ${KIV_PACKAGING_DIR}/deb/server/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kiv-desktop)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "KIV — the desktop program for an instructor's laptop or the registration office")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "kiv-common (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RELAYBOX_PACKAGE_NAME kiv-relaybox)
set(CPACK_DEBIAN_RELAYBOX_DESCRIPTION "KIV — the relay box between rooms and the central server")

include(CPack)
