# Tests of the download manager: the record, the move, the mark and scan, the manager.
ondrix_test(desktop_item_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/item_test.cpp
  LIBS ondrix_desktop_manager)

ondrix_test(desktop_manager_list_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp
  LIBS ondrix_desktop_manager)

ondrix_test(desktop_move_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/move_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport)

ondrix_test(desktop_antivirus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/antivirus_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport)

ondrix_test(desktop_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
  LIBS ondrix_desktop_manager ondrix_hls_fixtures ondrix_testsupport
  TIMEOUT 300)

ondrix_test(desktop_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
  LIBS ondrix_desktop_manager)

ondrix_test(desktop_setup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS ondrix_desktop_manager ondrix_desktop_basket ondrix_testsupport)

ondrix_test(desktop_page_analysis_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_analysis_test.cpp
  LIBS ondrix_desktop_manager ondrix_hls_fixtures ondrix_testsupport
  TIMEOUT 300)

ondrix_test(desktop_fetch_list_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_list_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport)
target_compile_definitions(desktop_fetch_list_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_fetch_list_test ondrix-fetch)

# The headless manager killed during bursts of list saves: about twenty seconds.
ondrix_test(desktop_list_kills_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_kills_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport
  TIMEOUT 300
  LABELS slow)
target_compile_definitions(desktop_list_kills_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(desktop_list_kills_test ondrix-fetch)

# Ordinary pages whose codecs the extractor cannot tell, with the real extractor too.
ondrix_test(desktop_page_extractor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_extractor_test.cpp
  LIBS ondrix_desktop_manager ondrix_testsupport
  TIMEOUT 300)
