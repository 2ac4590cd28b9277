# Browser integration: the batch add, the native-messaging host manifest, the extension
# state, the media options of a page and the clipboard watch.
# The browser extension's identifiers allowed in the host manifest: those of its store
# listings, a build setting. The unpacked test extension (tests/host/extension), whose
# manifest's fixed key gives it a fixed identifier, is allowed only where
# ONDRIX_ALLOW_TEST_EXTENSION is on, which only the test builds' presets set: that key,
# which anyone can read, never speaks to the host of a build given to users.
# A cache made while the test extension's identifier stood in the default still holds it.
if(ONDRIX_EXTENSION_IDS MATCHES "^fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,(podceijkghlbndehlmglggipebecomae|adagoijejonmpieejjgameohmhehpjfb)$")
  unset(ONDRIX_EXTENSION_IDS CACHE)
endif()
unset(ONDRIX_TEST_EXTENSION_ID CACHE)  # once cached whatever the build
set(ONDRIX_EXTENSION_IDS "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl"
    CACHE STRING "The extension's 32-letter identifiers in the browsers' stores, comma-separated")
option(ONDRIX_ALLOW_TEST_EXTENSION
       "Allow the unpacked test extension on the host channel (test builds only, never a build given to users)" OFF)
set(ONDRIX_ALLOWED_EXTENSION_IDS "${ONDRIX_EXTENSION_IDS}")
if(ONDRIX_ALLOW_TEST_EXTENSION)
  string(APPEND ONDRIX_ALLOWED_EXTENSION_IDS ",adagoijejonmpieejjgameohmhehpjfb")
endif()
ondrix_desktop_module(ondrix_desktop_browser
  SOURCES add_items.cpp clipboard_watch.cpp extension.cpp media_options.cpp native_host.cpp
  LIBS ondrix_desktop_ipc ondrix_desktop_requests ondrix_desktop_manager ondrix_desktop_settings ondrix_media
       ondrix_httpclient ondrix_i18n ondrix_platform)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/native_host.cpp PROPERTIES
  COMPILE_DEFINITIONS "ONDRIX_EXTENSION_IDS=\"${ONDRIX_ALLOWED_EXTENSION_IDS}\"")
