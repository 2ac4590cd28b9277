# The program's start and window glue: tray, notifications, quit and single instance
# (headless), then the entry, the start-up, the windows, the page's command bridge, the
# progress windows and the program's side of the socket over the window shell.
ondrix_desktop_module(ondrix_desktop_main_core
  SOURCES tray.cpp notify.cpp quit.cpp single_instance.cpp
  LIBS ondrix_desktop_manager ondrix_desktop_settings ondrix_desktop_ipc ondrix_desktop_requests ondrix_i18n)

if(ONDRIX_BUILD_GUI)
  include(${PROJECT_SOURCE_DIR}/apps/desktop/icons/icon.cmake)
  if(NOT TARGET PkgConfig::ONDRIX_MAIN_GTK)
    pkg_check_modules(ONDRIX_MAIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  endif()
  ondrix_desktop_module(ondrix_desktop_main
    SOURCES program_commands.cpp window_handle.cpp shell_windows.cpp shell_bridge.cpp progress.cpp startup.cpp start.cpp
            socket_delegate.cpp clipboard_gtk.cpp
    LIBS ondrix_desktop_main_core ondrix_desktop_commands ondrix_desktop_update ondrix_desktop_update_program
         ondrix_desktop_browser ondrix_desktop_config ondrix_desktop_front_end ondrix_desktop_program_icon ondrix_shell
         ondrix_runtime
    PRIVATE_LIBS PkgConfig::ONDRIX_MAIN_GTK)

  add_executable(ondrix-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  ondrix_warnings(ondrix-desktop)
  target_link_libraries(ondrix-desktop PRIVATE ondrix_desktop_main ondrix_update_settings)
endif()
