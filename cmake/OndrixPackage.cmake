# The Debian package (`cpack -G DEB` in a build folder, `make package` from the release
# preset): the install rules' files under /usr. Its dependencies come from the programs'
# shared libraries; the menu and icon caches are refreshed by the triggers of Debian's
# desktop-file-utils and icon cache packages, so it has no maintainer scripts.
set(ONDRIX_PACKAGE_MAINTAINER "Ondrix developers <ondrix@example.org>" CACHE STRING
  "Maintainer named in the Debian package")

# The package's own documents, where Debian's policy wants them.
set(ONDRIX_PACKAGE_DOC ${PROJECT_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${ONDRIX_PACKAGE_DOC})
configure_file(${PROJECT_SOURCE_DIR}/apps/desktop/install/copyright ${ONDRIX_PACKAGE_DOC}/copyright COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/apps/desktop/install/changelog.in ${ONDRIX_PACKAGE_DOC}/changelog @ONLY)
# gzip -n: no name or time stamp, so that the same sources make the same package.
add_custom_command(OUTPUT ${ONDRIX_PACKAGE_DOC}/changelog.gz
  COMMAND gzip -9nkf ${ONDRIX_PACKAGE_DOC}/changelog
  DEPENDS ${ONDRIX_PACKAGE_DOC}/changelog VERBATIM)
add_custom_target(ondrix_package_doc ALL DEPENDS ${ONDRIX_PACKAGE_DOC}/changelog.gz)
add_dependencies(ondrix_installable ondrix_package_doc)
install(FILES ${ONDRIX_PACKAGE_DOC}/copyright ${ONDRIX_PACKAGE_DOC}/changelog.gz
  DESTINATION share/doc/ondrix COMPONENT package_doc EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ONDRIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager with pause, resume and a queue")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The default component and the documents (left out of a plain `cmake --install`), as
# one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified package_doc)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ONDRIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# It opens finished files and their folders with xdg-open; the scan of finished files
# runs ClamAV when it is there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "clamav")
# The long description; CPack puts the summary above it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ondrix downloads files in parallel byte ranges that pause and resume, even
after a restart, under one speed limit. It keeps a queue with a limit on
parallel downloads and a scheduler, files finished downloads into category
folders, merges HLS streams and separate picture and sound streams into MP4,
downloads video pages through yt-dlp, takes downloads from the browser through
its native-messaging host, and has a site grabber and a basket of media links.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
