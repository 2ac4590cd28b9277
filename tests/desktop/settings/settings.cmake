# Tests of the settings record and store, the file categories and the autostart entry.
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_settings ondrix_testsupport TESTS
  settings settings_test.cpp
  categories categories_test.cpp
  autostart autostart_test.cpp)
