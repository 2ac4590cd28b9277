# Tests of the per-user socket: its folder and lock, the line reader, the server and the
# reply to each request.
ondrix_test(desktop_ipc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lines_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/basket_arm_test.cpp
  LIBS ondrix_desktop_ipc ondrix_testsupport)
