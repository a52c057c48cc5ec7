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

# A package goes to users, so it must trust the release key and fetch from the release host:
# cpack refuses a build without either (cmake/package_check.cmake, read before anything is
# built), and a test build, whose automation hooks and update mapping are for tests. The
# end-to-end update test packages its test build with -D CPACK_RUDED_TEST_PACKAGE=ON.
set(CPACK_RUDED_PACKAGE_REFUSAL "")
if(NOT RUDED_UPDATE_KEY_FILE)
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package without a release key: this build's updater cannot verify any release. "
      "Configure with RUDED_UPDATE_KEY_FILE naming the PEM public key that signs the update manifests.")
elseif(RUDED_UPDATE_HOST MATCHES "(^|\\.)(example|test|invalid|localhost)$|(^|\\.)example\\.(com|net|org)$")
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package for the reserved update host ${RUDED_UPDATE_HOST}: its updater would reach no release. "
      "Configure with RUDED_UPDATE_HOST naming the release host.")
elseif(RUDED_WEBDRIVER)
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package of a test build (RUDED_WEBDRIVER): its automation hooks and update mapping are for tests only.")
endif()
string(JOIN "" CPACK_RUDED_PACKAGE_REFUSAL ${CPACK_RUDED_PACKAGE_REFUSAL})
set(CPACK_RUDED_TEST_BUILD ${RUDED_WEBDRIVER})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
include(CPack)
