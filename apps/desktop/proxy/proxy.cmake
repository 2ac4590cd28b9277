# The proxy: manual address, stored password, bypass lists, the system proxy and the
# shared HTTP client built from them.
if(NOT TARGET PkgConfig::ONDRIX_PROXY_GIO)
  # GLOBAL: the tests link the core from their own folder. A name of our own, so that
  # another folder's GIO target cannot clash with it.
  pkg_check_modules(ONDRIX_PROXY_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
ondrix_desktop_module(ondrix_desktop_proxy
  SOURCES proxy.cpp system.cpp list.cpp
  LIBS ondrix_desktop_settings ondrix_httpclient ondrix_url ondrix_media ondrix_engine ondrix_runtime ondrix_platform ondrix_i18n
       PkgConfig::SODIUM PkgConfig::ONDRIX_PROXY_GIO)
