# Tests of the link basket.
ondrix_test(desktop_basket_op_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/op_test.cpp
  LIBS ondrix_desktop_core)
