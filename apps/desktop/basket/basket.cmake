# The link basket: its list and basket.json, its operations, their reader and basket::apply.
ondrix_desktop_module(ondrix_desktop_basket
  SOURCES basket.cpp op.cpp apply.cpp
  LIBS ondrix_desktop_requests ondrix_desktop_manager ondrix_base ondrix_i18n)
