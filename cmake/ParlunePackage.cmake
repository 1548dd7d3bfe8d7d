# The Debian package: `bash scripts/package` configures with PARLUNE_PACKAGE=ON and the prefix /usr, builds,
# and runs CPack's DEB generator over what `cmake --install` puts in place.
if(NOT PARLUNE_HELP2MAN)
  message(FATAL_ERROR "A package holds the manual page: install help2man")
endif()

# Debian's documentation of the package: its copyright and its changelog, made from the version and the
# release date that the metainfo carries too.
set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/parlune)
execute_process(COMMAND date -u -R -d "${PARLUNE_RELEASE_DATE}" OUTPUT_VARIABLE package_changelog_time
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE package_date_failed)
if(package_date_failed)
  message(FATAL_ERROR "PARLUNE_RELEASE_DATE is not a date: ${PARLUNE_RELEASE_DATE}")
endif()
set(PARLUNE_PACKAGE_MAINTAINER "Parlune developers <developers@parlune.invalid>"
  CACHE STRING "The Maintainer field of the package and the signature of its changelog")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(parlune_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${package_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PARLUNE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live captions of the sound this computer plays")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PARLUNE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents these lines, an empty one becoming the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Parlune captions the sound this computer plays (a call, a meeting recording,
a video), never the microphone. A local streaming speech model, a cloud
realtime service or an on-device recognizer turns it into captions, with
speaker labels and translations, in a floating caption panel and a window
opened from the tray.

Each transcript is saved as Markdown, and a local language model writes
meeting notes into it, using folders added as context memory.")
# The libraries the program links come from dpkg-shlibdeps; these are what it loads or starts at run
# time: Qt's QML modules and Wayland plugin, the on-device speech model and the translation pair.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, \
qml6-module-qtquick-controls, qml6-module-qtquick-dialogs, qml6-module-qtquick-layouts, \
qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qt-labs-folderlistmodel, qt6-wayland, \
pocketsphinx-en-us, apertium, apertium-eng-spa")
# Only some features need these: a Secret Service keeps the cloud service's key, a StatusNotifier host
# shows the tray icon (without one the menu-bar window is an ordinary window).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | libkf5wallet-bin, \
gnome-shell-extension-appindicator | plasma-workspace | xfce4-statusnotifier-plugin")
include(CPack)
