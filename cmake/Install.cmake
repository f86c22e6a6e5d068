# Install rules and the packages built from them: the Debian package on Linux,
# a zip to unpack into a node directory on Windows.
include(GNUInstallDirs)

if(WIN32)
  # kestro.exe, the README and the example node beside it. The text files of the
  # node get Windows line ends (CR LF); message files, charset tables and the
  # mailbox index are binary and go as they are.
  set(KESTRO_NODE_SOURCE ${CMAKE_SOURCE_DIR}/examples/node)
  set(KESTRO_NODE_STAGED ${CMAKE_BINARY_DIR}/package-node)
  file(GLOB_RECURSE nodeFiles RELATIVE ${KESTRO_NODE_SOURCE} ${KESTRO_NODE_SOURCE}/*)
  foreach(nodeFile ${nodeFiles})
    get_filename_component(nodeDir ${nodeFile} DIRECTORY)
    if(nodeFile MATCHES "\\.(INI|ini|txt|HLP|eml)$")
      file(READ ${KESTRO_NODE_SOURCE}/${nodeFile} text)
      string(REPLACE "\r\n" "\n" text "${text}")
      string(REPLACE "\n" "\r\n" text "${text}")
      file(WRITE ${KESTRO_NODE_STAGED}/${nodeFile} "${text}")
      install(FILES ${KESTRO_NODE_STAGED}/${nodeFile} DESTINATION node/${nodeDir})
    else()
      install(FILES ${KESTRO_NODE_SOURCE}/${nodeFile} DESTINATION node/${nodeDir})
    endif()
  endforeach()
  file(READ ${CMAKE_SOURCE_DIR}/README.md text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)

  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_NAME "kestro")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The debugging symbols stay in the build tree; the program shrinks to a
  # fraction.
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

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
