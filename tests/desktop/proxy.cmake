ondrix_test(desktop_proxy_test
  SOURCES proxy_test.cpp
  LIBS ondrix_desktop_core ondrix_testsupport)

ondrix_test(desktop_proxy_client_test
  SOURCES proxy_client_test.cpp
  LIBS ondrix_desktop_core ondrix_testsupport)

ondrix_test(desktop_apply_test
  SOURCES apply_test.cpp
  LIBS ondrix_desktop_core ondrix_testsupport)

ondrix_test(desktop_autostart_test
  SOURCES autostart_test.cpp
  LIBS ondrix_desktop_core ondrix_testsupport)
