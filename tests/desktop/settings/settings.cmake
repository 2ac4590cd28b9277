# Tests of the settings record and store, the file categories and the autostart entry.
ondrix_test(desktop_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS ondrix_desktop_settings ondrix_testsupport)

ondrix_test(desktop_categories_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/categories_test.cpp
  LIBS ondrix_desktop_settings ondrix_testsupport)

ondrix_test(desktop_autostart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp
  LIBS ondrix_desktop_settings ondrix_testsupport)
