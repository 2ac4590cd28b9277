# Tests of the download manager: the record, the move, the mark and scan, the manager.
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_manager ondrix_testsupport TESTS
  item item_test.cpp
  manager_list list_test.cpp
  move move_test.cpp
  antivirus antivirus_test.cpp
  events events_test.cpp)
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_manager ondrix_hls_fixtures ondrix_testsupport TIMEOUT 300 TESTS
  manager manager_test.cpp
  page_analysis page_analysis_test.cpp
  page_extractor page_extractor_test.cpp)
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_manager ondrix_testsupport TESTS fetch_list fetch_list_test.cpp)
target_compile_definitions(desktop_fetch_list_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_fetch_list_test ondrix-fetch)

ondrix_test(desktop_setup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS ondrix_desktop_manager ondrix_desktop_basket ondrix_testsupport)

# The headless manager killed during bursts of list saves: about twenty seconds.
ondrix_test(desktop_list_kills_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_kills_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport
  TIMEOUT 300
  LABELS slow)
target_compile_definitions(desktop_list_kills_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_list_kills_test ondrix-fetch)
