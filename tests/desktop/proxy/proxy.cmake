# Tests of the proxy: the manual proxy and its password, the client over real proxies,
# the bypass lists and the system proxy.
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_proxy ondrix_testsupport TESTS
  proxy proxy_test.cpp
  proxy_client client_test.cpp)

# The system proxy's script road through GIO. Every case runs under a private session bus
# (dbus-run-session), which starts the PAC runner, so the user's bus is never touched.
find_program(ONDRIX_DBUS_RUN dbus-run-session REQUIRED)
set(ONDRIX_SAVED_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR ${ONDRIX_DBUS_RUN} --)
ondrix_test(desktop_proxy_gio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gio_test.cpp
  LIBS ondrix_desktop_proxy ondrix_testsupport)
if(ONDRIX_SAVED_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ONDRIX_SAVED_EMULATOR}")
else()
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
endif()
unset(ONDRIX_SAVED_EMULATOR)
