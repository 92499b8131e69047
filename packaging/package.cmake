# The Debian package: `cmake --build <build> --target package` writes
# <build>/package/vorlen_VERSION_ARCH.deb, installed under /usr. The package manager updates it,
# so it carries everything `cmake --install` lays out except the self-update's installer step.
set(VORLEN_PACKAGE_MAINTAINER "Vorlen maintainers <packages@vorlen.app>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORLEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "glossary builder: terms explained in Chinese and English")
set(CPACK_PACKAGE_DESCRIPTION
  "Vorlen (墨匣) turns the unfamiliar terms you meet into a lasting, searchable glossary. Type a
term or paste a list, pick a category, and a language model writes an explanation card in Chinese
or English; the glossary is kept in a local SQLite database.")
if(VORLEN_TEST_BUILD)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    "\n\nTest build: it accepts WebDriver automation and is not meant for distribution.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)

# One package of the program's own files; the installer step belongs to tarball installs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL app)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
# Library packages (WebKitGTK, GTK, SQLite, libsecret, libsodium, Brotli, curl) come from
# dpkg-shlibdeps; the colour emoji font draws pictographs the page shows, such as the home
# page's 📄, which no other Debian 12 font covers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji")

include(CPack)
