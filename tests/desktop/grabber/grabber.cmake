# Tests of the site grabber.
ondrix_test_table(PREFIX desktop_grabber_ LIBS ondrix_desktop_grabber ondrix_testsupport TESTS
  scan scan_test.cpp
  layout layout_test.cpp
  crawl crawl_test.cpp
  grab grab_test.cpp
  tool grab_tool_test.cpp)
target_compile_definitions(desktop_grabber_tool_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_grabber_tool_test ondrix-fetch)
