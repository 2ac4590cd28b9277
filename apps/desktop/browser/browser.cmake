# Browser integration: request reading, capture headers, batch add, the native-messaging
# host manifest, the extension state and the clipboard watch. Part of ondrix_desktop_app.
target_sources(ondrix_desktop_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/add_items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_json.cpp
)
# The dispatcher reads the settings and the batch add drives the download manager.
target_link_libraries(ondrix_desktop_app PUBLIC ondrix_i18n ondrix_desktop_core)
