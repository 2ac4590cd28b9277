# Tests of the command layer: headless tables of commands over a real manager.
ondrix_test(desktop_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp ${CMAKE_CURRENT_LIST_DIR}/checks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_test.cpp ${CMAKE_CURRENT_LIST_DIR}/removal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/folders_test.cpp ${CMAKE_CURRENT_LIST_DIR}/settings_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/extension_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grab_test.cpp
  LIBS ondrix_desktop_commands ondrix_testsupport
  TIMEOUT 300)

ondrix_test(desktop_apply_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apply_settings_test.cpp
  LIBS ondrix_desktop_commands ondrix_testsupport)
