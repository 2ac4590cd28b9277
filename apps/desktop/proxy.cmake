# Proxy (manual address, stored password, bypass lists, system proxy, the shared HTTP
# client), applying new settings and the autostart entry.
if(NOT TARGET PkgConfig::ONDRIX_PROXY_GIO)
  # GLOBAL: the tests link the core from their own folder. A name of our own, so that
  # another folder's GIO target cannot clash with it.
  pkg_check_modules(ONDRIX_PROXY_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
list(APPEND ONDRIX_DESKTOP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply.cpp
)
list(APPEND ONDRIX_DESKTOP_CORE_LIBS
  ondrix_httpclient ondrix_url ondrix_media ondrix_runtime ondrix_platform ondrix_i18n
  PkgConfig::SODIUM PkgConfig::ONDRIX_PROXY_GIO)
