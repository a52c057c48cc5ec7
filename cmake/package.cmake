# The application's own Debian package (cpack -G DEB in the build directory):
# ruded-author-<version>-amd64.deb (the updater's package names begin "ruded-author-"),
# holding the program, the update launcher at its build-setting path, a desktop entry and
# the icon; the dependencies come from dpkg-shlibdeps.
install(TARGETS ruded-author RUNTIME DESTINATION bin)
get_filename_component(update_launcher_dir ${RUDED_UPDATE_LAUNCHER} DIRECTORY)
get_filename_component(update_launcher_name ${RUDED_UPDATE_LAUNCHER} NAME)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/ruded-author-update DESTINATION ${update_launcher_dir}
        RENAME ${update_launcher_name})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ruded-author.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/ui/author-icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ruded-author.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruded-author)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ruded Author: run your own comic publisher")
set(CPACK_PACKAGE_CONTACT "Ruded <packages@ruded.example>")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME "ruded-author-${PROJECT_VERSION}-amd64.deb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_STRIP_FILES ON)
include(CPack)
