# What `cmake --install` puts under the prefix: the two programs side by side (the host
# starts the desktop program from its own folder), the desktop entry, the icon in the
# hicolor theme, the AppStream metadata and the resource folder share/ondrix/, where the
# program looks for shipped files when it runs from <prefix>/bin. The folders are fixed
# names, not GNUInstallDirs' settings: the program finds share/ondrix from bin by them.
# The entry, the icon and the metadata are named by the desktop id (ONDRIX_DESKTOP_ID,
# apps/desktop/icons/icon.cmake); the programs keep their command names.
find_program(ONDRIX_RSVG_CONVERT rsvg-convert REQUIRED)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The date of the release named by the project's version; it moves with the version.
set(ONDRIX_RELEASE_DATE 2026-12-17)
set(ONDRIX_RELEASE_DATE_RFC2822 "Thu, 17 Dec 2026 00:00:00 +0000")
# The project's home page in the AppStream metadata; it goes into XML, so only a plain
# web address is taken.
set(ONDRIX_HOMEPAGE_URL "https://ondrix.org/" CACHE STRING "Home page named in the AppStream metadata")
if(NOT ONDRIX_HOMEPAGE_URL MATCHES "^https?://[A-Za-z0-9._~:/?#@!$()*+,;=%-]+$")
  message(FATAL_ERROR "ONDRIX_HOMEPAGE_URL must be an http(s) address without spaces, quotes, < > or &: "
    "${ONDRIX_HOMEPAGE_URL}")
endif()
set(ONDRIX_INSTALL_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(ONDRIX_ICON_SVG ${PROJECT_SOURCE_DIR}/apps/desktop/icons/ondrix-desktop.svg)
set(ONDRIX_ICON_SIZES 16 24 32 48 64 128 256)

# The theme's bitmaps, drawn from the one SVG at build time.
set(icon_files)
foreach(size IN LISTS ONDRIX_ICON_SIZES)
  set(png ${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${ONDRIX_DESKTOP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
    COMMAND ${ONDRIX_RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio --format png
      --output ${png} ${ONDRIX_ICON_SVG}
    DEPENDS ${ONDRIX_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} program icon" VERBATIM)
  list(APPEND icon_files ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
set(ONDRIX_DESKTOP_ENTRY ${PROJECT_BINARY_DIR}/${ONDRIX_DESKTOP_ID}.desktop)
set(ONDRIX_METAINFO ${PROJECT_BINARY_DIR}/${ONDRIX_DESKTOP_ID}.metainfo.xml)
configure_file(${ONDRIX_INSTALL_SOURCE}/desktop-entry.in ${ONDRIX_DESKTOP_ENTRY} @ONLY)
configure_file(${ONDRIX_INSTALL_SOURCE}/metainfo.xml.in ${ONDRIX_METAINFO} @ONLY)
add_custom_target(ondrix_icons ALL DEPENDS ${icon_files})
# Everything the install rules take from the build, for the targets that package or run
# the program without building the tests.
add_custom_target(ondrix_installable DEPENDS ondrix-desktop ondrix-host ondrix_icons)

install(TARGETS ondrix-desktop ondrix-host RUNTIME DESTINATION bin)
install(FILES ${ONDRIX_DESKTOP_ENTRY} DESTINATION share/applications)
install(FILES ${ONDRIX_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME ${ONDRIX_DESKTOP_ID}.svg)
install(FILES ${ONDRIX_METAINFO} DESTINATION share/metainfo)
# Empty until the project ships something there (the browser extension's `extension/`).
install(DIRECTORY DESTINATION share/ondrix)
