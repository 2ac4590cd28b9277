# The command layer (apps/desktop/commands): argument kinds, checks and every command of
# the page. Headless: the window services it needs sit behind an interface, so its
# tests run without a display.
set(ONDRIX_PROXY_TEST_URL "https://updates.ondrix.app/" CACHE STRING
    "Address the proxy test fetches: the root of the update feed's host")
# The extension's listing in the browsers' store: by default the first identifier the host
# manifest allows.
string(REPLACE "," ";" ONDRIX_EXTENSION_ID_LIST "${ONDRIX_EXTENSION_IDS}")
list(GET ONDRIX_EXTENSION_ID_LIST 0 ONDRIX_EXTENSION_FIRST_ID)
set(ONDRIX_EXTENSION_STORE_ID "${ONDRIX_EXTENSION_FIRST_ID}" CACHE STRING
    "The extension's 32-letter identifier in the browsers' store")
set(ONDRIX_EXTENSION_STORE_PAGE "https://chromewebstore.google.com/detail/" CACHE STRING
    "Address of the store's page for one extension, to which its identifier is appended")
add_library(ondrix_desktop_command_layer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/basket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/extension_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/grab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/removal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/settings_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/table.cpp
)
ondrix_warnings(ondrix_desktop_command_layer)
target_include_directories(ondrix_desktop_command_layer PUBLIC ${PROJECT_SOURCE_DIR})
# The basket's send goes through the browser integration's batch add.
target_link_libraries(ondrix_desktop_command_layer PUBLIC ondrix_shell_core ondrix_desktop_core ondrix_desktop_app)
target_compile_definitions(ondrix_desktop_command_layer PRIVATE ONDRIX_PROXY_TEST_URL="${ONDRIX_PROXY_TEST_URL}"
  ONDRIX_EXTENSION_STORE_ID="${ONDRIX_EXTENSION_STORE_ID}" ONDRIX_EXTENSION_STORE_PAGE="${ONDRIX_EXTENSION_STORE_PAGE}")
