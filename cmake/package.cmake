# The application's own Debian package (cpack -G DEB in the build directory):
# ruded-author-<version>-amd64.deb (the updater's package names begin "ruded-author-"),
# holding the program, the update launcher at its build-setting path, a desktop entry, the
# icon (SVG and PNGs made from it), AppStream metainfo, the manual page and the documents
# Debian's tools expect (copyright, changelog); beside it ruded-author-<version>-amd64-dbgsym.ddeb
# with the program's line tables. The library dependencies come from dpkg-shlibdeps; the
# programs and services it runs are declared below.

# Who makes the package and where users find them: build settings, as the update host is,
# whose defaults are reserved names that cpack refuses.
set(RUDED_PACKAGE_MAINTAINER "Ruded <packages@ruded.example>" CACHE STRING
    "The package's maintainer, \"Name <address>\"")
set(RUDED_PACKAGE_HOMEPAGE "https://ruded.example/" CACHE STRING "The package's homepage (https)")
if(NOT RUDED_PACKAGE_MAINTAINER MATCHES "^[^<>@\n]*[^<>@ \n] <[^<>@ \n]+@([a-z0-9.-]+)>$")
  message(FATAL_ERROR "RUDED_PACKAGE_MAINTAINER must be a name and an address, \"Name <user@host>\" "
                      "(got \"${RUDED_PACKAGE_MAINTAINER}\")")
endif()
set(package_maintainer_host ${CMAKE_MATCH_1})
if(NOT RUDED_PACKAGE_HOMEPAGE MATCHES "^https://([a-z0-9.-]+)(/[^ \"<>\n]*)?$")
  message(FATAL_ERROR "RUDED_PACKAGE_HOMEPAGE must be an https URL with a lower-case host "
                      "(got \"${RUDED_PACKAGE_HOMEPAGE}\")")
endif()
set(package_homepage_host ${CMAKE_MATCH_1})
string(REGEX REPLACE "^https://([^/]+)/open$" "\\1" package_link_host "${RUDED_PUBLIC_LINK_BASE}")
string(REGEX MATCH "^[^<]*[^< ]" package_vendor "${RUDED_PACKAGE_MAINTAINER}")

# The files made from ui/author-icon.svg and packaging/ at build time.
set(package_dir ${PROJECT_BINARY_DIR}/package)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(package_icon_sizes 16 22 24 32 48 64 128 256 512)
set(package_icons "")
foreach(size IN LISTS package_icon_sizes)
  set(icon ${package_dir}/icons/${size}x${size}/ruded-author.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${icon} ${PROJECT_SOURCE_DIR}/ui/author-icon.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/ui/author-icon.svg
    COMMENT "Rasterising the ${size} px icon")
  list(APPEND package_icons ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
# The texts that name the build settings; the release date is that of the changelog's entry.
set(RUDED_RELEASE_DATE 2026-12-18)
set(RUDED_RELEASE_DATE_RFC2822 "Fri, 18 Dec 2026 00:00:00 +0000")
set(RUDED_PACKAGE_VENDOR ${package_vendor})
foreach(template ruded-author.1 changelog app.ruded.author.metainfo.xml)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${template}.in ${package_dir}/${template} @ONLY)
endforeach()
# Compressed as Debian wants them: best compression and no time stamp, so every build makes
# the same bytes.
foreach(compressed ruded-author.1 changelog)
  add_custom_command(OUTPUT ${package_dir}/${compressed}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${package_dir}/${compressed}
    DEPENDS ${package_dir}/${compressed}
    COMMENT "Compressing ${compressed}")
endforeach()
add_custom_target(ruded_package_files ALL
  DEPENDS ${package_icons} ${package_dir}/ruded-author.1.gz ${package_dir}/changelog.gz)

install(TARGETS ruded-author RUNTIME DESTINATION bin)
get_filename_component(update_launcher_dir ${RUDED_UPDATE_LAUNCHER} DIRECTORY)
get_filename_component(update_launcher_name ${RUDED_UPDATE_LAUNCHER} NAME)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/ruded-author-update DESTINATION ${update_launcher_dir}
        RENAME ${update_launcher_name})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ruded-author.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/ui/author-icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ruded-author.svg)
install(FILES ${package_dir}/app.ruded.author.metainfo.xml DESTINATION share/metainfo)
install(FILES ${package_dir}/ruded-author.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.gz
        DESTINATION share/doc/ruded-author)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruded-author)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run your own comic publisher on a peer-to-peer platform")
file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_CONTACT "${RUDED_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RUDED_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${RUDED_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME "ruded-author-${PROJECT_VERSION}-amd64.deb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program runs besides its libraries: Debian's tor for sharing, a Secret Service for
# the device vault's unlock secret (gnome-keyring: the one Debian package that provides
# org.freedesktop.secrets on the session bus without the user setting it up), and that bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tor, gnome-keyring, default-dbus-session-bus | dbus-session-bus")
# pkexec asks for consent to an update's install; librsvg2-common lets GTK draw the SVG icon;
# the pages name Noto Sans CJK for the full-width texts (DM Sans, named first, is not in Debian).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, librsvg2-common, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# CPack splits the line tables of -g1 into the debug package and strips the program itself
# (objcopy --only-keep-debug, then --strip-unneeded and a debug link), so nothing else strips.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_NAME ruded-author)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_dbgsym.cmake)
# Modes as Debian's tools expect them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

# A package goes to users, so it must trust the release key, fetch from the release host and
# name real places: cpack refuses a build without a key and one whose update host, share-link
# base, maintainer address or homepage is a reserved name (cmake/package_check.cmake, read
# before anything is built), and a test build, whose automation hooks and update mapping are
# for tests. The end-to-end update test packages its test build with -D CPACK_RUDED_TEST_PACKAGE=ON.
set(reserved_host "(^|\\.)(example|test|invalid|localhost)$|(^|\\.)example\\.(com|net|org)$")
set(CPACK_RUDED_PACKAGE_REFUSAL "")
if(NOT RUDED_UPDATE_KEY_FILE)
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package without a release key: this build's updater cannot verify any release. "
      "Configure with RUDED_UPDATE_KEY_FILE naming the PEM public key that signs the update manifests.")
elseif(RUDED_UPDATE_HOST MATCHES "${reserved_host}")
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package for the reserved update host ${RUDED_UPDATE_HOST}: its updater would reach no release. "
      "Configure with RUDED_UPDATE_HOST naming the release host.")
elseif(package_link_host MATCHES "${reserved_host}")
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package whose public share links are built on the reserved host ${package_link_host}: every link "
      "shared from it would be dead. Configure with RUDED_PUBLIC_LINK_BASE naming the public /open address.")
elseif(package_maintainer_host MATCHES "${reserved_host}")
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package whose maintainer address is at the reserved host ${package_maintainer_host}: nobody would "
      "read what users send. Configure with RUDED_PACKAGE_MAINTAINER naming the maintainer, \"Name <address>\".")
elseif(package_homepage_host MATCHES "${reserved_host}")
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package whose homepage is on the reserved host ${package_homepage_host}: it would point users nowhere. "
      "Configure with RUDED_PACKAGE_HOMEPAGE naming the project's https homepage.")
elseif(RUDED_WEBDRIVER)
  set(CPACK_RUDED_PACKAGE_REFUSAL
      "No package of a test build (RUDED_WEBDRIVER): its automation hooks and update mapping are for tests only.")
endif()
string(JOIN "" CPACK_RUDED_PACKAGE_REFUSAL ${CPACK_RUDED_PACKAGE_REFUSAL})
set(CPACK_RUDED_TEST_BUILD ${RUDED_WEBDRIVER})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
include(CPack)
