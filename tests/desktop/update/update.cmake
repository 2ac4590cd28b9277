# Tests of the update check, the automatic update, the update commands and the installer.
ondrix_test(desktop_update_verify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp ${CMAKE_CURRENT_LIST_DIR}/feed_test.cpp
  LIBS ondrix_desktop_update ondrix_testsupport PkgConfig::SODIUM)

ondrix_test(desktop_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS ondrix_desktop_update ondrix_i18n ondrix_testsupport)

add_executable(update_fake_installer ${CMAKE_CURRENT_LIST_DIR}/fake_installer.cpp)
ondrix_warnings(update_fake_installer)
target_link_libraries(update_fake_installer PRIVATE ondrix_base)
ondrix_test(desktop_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS ondrix_desktop_update ondrix_i18n ondrix_testsupport PkgConfig::SODIUM)
target_compile_definitions(desktop_updater_test PRIVATE ONDRIX_FAKE_INSTALLER="$<TARGET_FILE:update_fake_installer>")
add_dependencies(desktop_updater_test update_fake_installer)
