# Install rules and the Debian package built from them.
include(GNUInstallDirs)

install(FILES doc/kestro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/kestro.ini.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES examples/node/KESTRO.INI README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/crontab examples/systemd/kestro.service examples/systemd/kestro.timer
              examples/systemd/kestro-pop.service examples/systemd/kestro-pop.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestro")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "kestro maintainers <kestro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mail gateway between a FidoNet node and Internet mail")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
