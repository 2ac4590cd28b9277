# Tests of the command line and the socket's request records.
ondrix_test(desktop_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  LIBS ondrix_desktop_requests)

ondrix_test(desktop_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
  LIBS ondrix_desktop_requests ondrix_testsupport)
