# Tests of the browser integration: the extension state, the batch add, the host manifest,
# the clipboard watch and the media options of a page.
ondrix_test(desktop_browser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extension_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/add_items_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_watch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_options_program_test.cpp
  LIBS ondrix_desktop_browser ondrix_testsupport OpenSSL::Crypto)
target_compile_definitions(desktop_browser_test PRIVATE ONDRIX_STORE_EXTENSION_IDS="${ONDRIX_EXTENSION_IDS}"
  ONDRIX_TEST_EXTENSION_ALLOWED=$<BOOL:${ONDRIX_ALLOW_TEST_EXTENSION}>)

# What the release preset generates (configured into a temporary folder) never names the
# test extension; the same configure with the test builds' option does.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME desktop_release_preset_test
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/release_preset_test.py ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/tests/host/extension/manifest.json)
set_tests_properties(desktop_release_preset_test PROPERTIES TIMEOUT 300 LABELS slow)
