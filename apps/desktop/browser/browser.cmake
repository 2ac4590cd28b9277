# Browser integration: the batch add, the native-messaging host manifest, the extension
# state, the media options of a page and the clipboard watch.
# The browser extension's three identifiers, allowed in the host manifest: the two store
# listings and the unpacked copy that ships in the resource folder (its manifest's fixed
# key gives it a fixed identifier). Release builds set the store ones.
# A cache made before the unpacked copy got its present key still holds the former default.
if(ONDRIX_EXTENSION_IDS STREQUAL "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,podceijkghlbndehlmglggipebecomae")
  unset(ONDRIX_EXTENSION_IDS CACHE)
endif()
set(ONDRIX_EXTENSION_IDS "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,adagoijejonmpieejjgameohmhehpjfb"
    CACHE STRING "The extension's three 32-letter identifiers, comma-separated")
ondrix_desktop_module(ondrix_desktop_browser
  SOURCES add_items.cpp clipboard_watch.cpp extension.cpp media_options.cpp native_host.cpp
  LIBS ondrix_desktop_ipc ondrix_desktop_requests ondrix_desktop_manager ondrix_desktop_settings ondrix_media
       ondrix_httpclient ondrix_i18n ondrix_platform)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/native_host.cpp PROPERTIES
  COMPILE_DEFINITIONS "ONDRIX_EXTENSION_IDS=\"${ONDRIX_EXTENSION_IDS}\"")
