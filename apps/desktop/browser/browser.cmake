# Browser integration: the batch add, the native-messaging host manifest, the extension
# state, the media options of a page and the clipboard watch.
# The browser extension's identifiers allowed in the host manifest: those of its store
# listings, a build setting. A build with tests also allows the unpacked test extension
# (tests/host/extension), whose manifest's fixed key gives it a fixed identifier; no other
# build lets that key, which anyone can read, speak to the host.
# A cache made while the test extension's identifier stood in the default still holds it.
if(ONDRIX_EXTENSION_IDS MATCHES "^fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,(podceijkghlbndehlmglggipebecomae|adagoijejonmpieejjgameohmhehpjfb)$")
  unset(ONDRIX_EXTENSION_IDS CACHE)
endif()
set(ONDRIX_EXTENSION_IDS "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl"
    CACHE STRING "The extension's 32-letter identifiers in the browsers' stores, comma-separated")
set(ONDRIX_TEST_EXTENSION_ID "adagoijejonmpieejjgameohmhehpjfb" CACHE INTERNAL
    "Identifier of tests/host/extension, allowed in builds with tests")
set(ONDRIX_ALLOWED_EXTENSION_IDS "${ONDRIX_EXTENSION_IDS}")
if(ONDRIX_BUILD_TESTS)
  string(APPEND ONDRIX_ALLOWED_EXTENSION_IDS ",${ONDRIX_TEST_EXTENSION_ID}")
endif()
ondrix_desktop_module(ondrix_desktop_browser
  SOURCES add_items.cpp clipboard_watch.cpp extension.cpp media_options.cpp native_host.cpp
  LIBS ondrix_desktop_ipc ondrix_desktop_requests ondrix_desktop_manager ondrix_desktop_settings ondrix_media
       ondrix_httpclient ondrix_i18n ondrix_platform)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/native_host.cpp PROPERTIES
  COMPILE_DEFINITIONS "ONDRIX_EXTENSION_IDS=\"${ONDRIX_ALLOWED_EXTENSION_IDS}\"")
