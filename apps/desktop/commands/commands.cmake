# The command layer: argument kinds, checks and every command of the page, with the
# putting into force of new settings. Headless: the window services it needs sit behind
# an interface, so its tests run without a display.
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
ondrix_desktop_module(ondrix_desktop_commands
  SOURCES apply_settings.cpp args.cpp basket.cpp checks.cpp common.cpp extension_commands.cpp folders.cpp grab.cpp
          launch.cpp list.cpp media.cpp removal.cpp settings_commands.cpp system.cpp table.cpp update_commands.cpp
  LIBS ondrix_shell_core ondrix_desktop_manager ondrix_desktop_settings ondrix_desktop_proxy ondrix_desktop_basket
       ondrix_desktop_grabber ondrix_desktop_browser ondrix_desktop_ipc ondrix_desktop_config ondrix_desktop_update)
target_compile_definitions(ondrix_desktop_commands PRIVATE ONDRIX_PROXY_TEST_URL="${ONDRIX_PROXY_TEST_URL}"
  ONDRIX_EXTENSION_STORE_ID="${ONDRIX_EXTENSION_STORE_ID}" ONDRIX_EXTENSION_STORE_PAGE="${ONDRIX_EXTENSION_STORE_PAGE}")
