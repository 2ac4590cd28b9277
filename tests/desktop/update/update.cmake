# Tests of the update check, the automatic update, the update commands and the installer.
ondrix_test(desktop_update_verify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp ${CMAKE_CURRENT_LIST_DIR}/feed_test.cpp
  LIBS ondrix_desktop_update ondrix_testsupport PkgConfig::SODIUM)

ondrix_test(desktop_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS ondrix_desktop_update ondrix_desktop_commands ondrix_i18n ondrix_testsupport)

add_executable(update_fake_installer ${CMAKE_CURRENT_LIST_DIR}/fake_installer.cpp)
ondrix_warnings(update_fake_installer)
target_link_libraries(update_fake_installer PRIVATE ondrix_base)
ondrix_test(desktop_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS ondrix_desktop_update ondrix_desktop_commands ondrix_i18n ondrix_testsupport PkgConfig::SODIUM)
target_compile_definitions(desktop_updater_test PRIVATE ONDRIX_FAKE_INSTALLER="$<TARGET_FILE:update_fake_installer>")
add_dependencies(desktop_updater_test update_fake_installer)

# A release of stand-in programs, packed the way `installer` packs the real ones.
foreach(name ondrix-desktop ondrix-host)
  add_executable(update_fake_${name} ${CMAKE_CURRENT_LIST_DIR}/fake_desktop.cpp)
  ondrix_warnings(update_fake_${name})
  target_link_libraries(update_fake_${name} PRIVATE ondrix_base)
  set_target_properties(update_fake_${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-release)
endforeach()
ondrix_pack_installer_run(${CMAKE_CURRENT_BINARY_DIR}/fake-release.run
  update_fake_ondrix-desktop update_fake_ondrix-host)
add_custom_target(update_fake_release DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/fake-release.run)
ondrix_test(desktop_installer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp
  LIBS ondrix_base ondrix_testsupport)
add_dependencies(desktop_installer_test update_fake_release)
target_compile_definitions(desktop_installer_test PRIVATE
  ONDRIX_FAKE_RELEASE="${CMAKE_CURRENT_BINARY_DIR}/fake-release.run"
  ONDRIX_FAKE_DESKTOP="$<TARGET_FILE:update_fake_ondrix-desktop>"
  ONDRIX_FAKE_HOST="$<TARGET_FILE:update_fake_ondrix-host>"
  ONDRIX_FAKE_INSTALLER_PROGRAM="$<TARGET_FILE:ondrix-installer>")
if(ONDRIX_BUILD_GUI)
  include(${CMAKE_CURRENT_LIST_DIR}/program.cmake)
endif()
