# Tests of the command layer: headless tables of commands over a real manager.
ondrix_test(desktop_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/list_test.cpp ${CMAKE_CURRENT_LIST_DIR}/commands/checks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/system_test.cpp ${CMAKE_CURRENT_LIST_DIR}/commands/removal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/folders_test.cpp ${CMAKE_CURRENT_LIST_DIR}/commands/settings_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/media_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/extension_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/grab_test.cpp
  LIBS ondrix_desktop_command_layer ondrix_testsupport
  TIMEOUT 300)

# The progress window command over a shell that cannot open it (no display).
ondrix_test(desktop_progress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_test.cpp
  LIBS ondrix_desktop_commands ondrix_testsupport)
