# The settings record and its store, the file categories and the autostart entry.
ondrix_desktop_module(ondrix_desktop_settings
  SOURCES settings.cpp categories.cpp autostart.cpp
  LIBS ondrix_base ondrix_i18n ondrix_platform)
