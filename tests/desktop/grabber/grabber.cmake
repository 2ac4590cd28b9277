# Tests of the site grabber.
ondrix_test(desktop_grabber_scan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
  LIBS ondrix_desktop_grabber)

ondrix_test(desktop_grabber_layout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  LIBS ondrix_desktop_grabber ondrix_testsupport)

ondrix_test(desktop_grabber_crawl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crawl_test.cpp
  LIBS ondrix_desktop_grabber ondrix_testsupport)

ondrix_test(desktop_grabber_grab_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grab_test.cpp
  LIBS ondrix_desktop_grabber ondrix_testsupport)

ondrix_test(desktop_grabber_tool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grab_tool_test.cpp
  LIBS ondrix_desktop_grabber ondrix_testsupport)
target_compile_definitions(desktop_grabber_tool_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_grabber_tool_test ondrix-fetch)
