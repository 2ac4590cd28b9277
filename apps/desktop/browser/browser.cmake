# Browser integration: request reading, capture headers, batch add, the native-messaging
# host manifest, the extension state and the clipboard watch. Part of ondrix_desktop_app.
target_sources(ondrix_desktop_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/add_items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_json.cpp
)
# The dispatcher reads the settings and the batch add drives the download manager.
target_link_libraries(ondrix_desktop_app PUBLIC ondrix_i18n ondrix_desktop_core)

# The browser extension's three identifiers, allowed in the host manifest: the two store
# listings and the unpacked copy that ships in the resource folder (its manifest's fixed
# key gives it a fixed identifier). Release builds set the store ones.
# A cache made before the unpacked copy got its present key still holds the former default.
if(ONDRIX_EXTENSION_IDS STREQUAL "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,podceijkghlbndehlmglggipebecomae")
  unset(ONDRIX_EXTENSION_IDS CACHE)
endif()
set(ONDRIX_EXTENSION_IDS "fdokhgppfpjoigidkfhfhglgpgjiakmh,mliijdjpepfggnenpdgikpcpepepchcl,adagoijejonmpieejjgameohmhehpjfb"
    CACHE STRING "The extension's three 32-letter identifiers, comma-separated")
target_sources(ondrix_desktop_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native_host.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/native_host.cpp PROPERTIES
  COMPILE_DEFINITIONS "ONDRIX_EXTENSION_IDS=\"${ONDRIX_EXTENSION_IDS}\"")
