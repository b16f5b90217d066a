include(GNUInstallDirs)
install(TARGETS morvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/build/morvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/build/morvel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Debian policy: every package carries its copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/build/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvel)
set(CPACK_PACKAGE_VENDOR "Morvel")
set(CPACK_PACKAGE_CONTACT "Morvel <hello@morvel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send one personalised WhatsApp message to each contact of a CSV list")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Shared-library dependencies come from dpkg-shlibdeps; the browser and fonts are run-time needs
# it cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ca-certificates: the browser download is HTTPS only and must verify the mirrors.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, fonts-noto-cjk, fonts-noto-color-emoji, ca-certificates")
# Debian's chromium brings the shared libraries the downloaded browser build needs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium")
include(CPack)

if(MORVEL_BUILD_TESTS)
  # Menus list an entry under each main category it names; the validator catches that and more.
  add_test(NAME package.desktop_entry
           COMMAND desktop-file-validate ${PROJECT_SOURCE_DIR}/build/morvel.desktop)
endif()
