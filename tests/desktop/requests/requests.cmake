# Tests of the command line and the socket's request records.
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_requests ondrix_testsupport TESTS
  cli cli_test.cpp
  request request_test.cpp)
