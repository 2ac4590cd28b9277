# Tests of the link basket.
ondrix_test(desktop_basket_op_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/op_test.cpp
  LIBS ondrix_desktop_basket)

ondrix_test(desktop_basket_apply_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apply_test.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../commands/basket_test.cpp
  LIBS ondrix_desktop_commands ondrix_testsupport)

# Interposes fsync (a slow sync of basket.json), so apart from the other basket tests.
ondrix_test(desktop_basket_slow_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slow_sync_test.cpp
  LIBS ondrix_desktop_basket ondrix_testsupport ondrix_held_fsync)

# A failed save stays pending (a fake write, then basket.json on a full ext4 image).
ondrix_test(desktop_basket_save_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_test.cpp
  LIBS ondrix_desktop_basket ondrix_testsupport)
