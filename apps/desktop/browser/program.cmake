# The program's side of the browser integration (window shell, GTK clipboard).
if(NOT TARGET PkgConfig::ONDRIX_BROWSER_GTK)
  pkg_check_modules(ONDRIX_BROWSER_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
endif()
target_sources(ondrix_desktop_startup PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_delegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_gtk.cpp)
target_link_libraries(ondrix_desktop_startup PRIVATE PkgConfig::ONDRIX_BROWSER_GTK)
