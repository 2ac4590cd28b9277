# The ondrix-desktop program: the entry and the assembly of the window shell with the core.
add_library(ondrix_desktop_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_handle.cpp ${CMAKE_CURRENT_LIST_DIR}/commands/shell_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_bridge.cpp ${CMAKE_CURRENT_LIST_DIR}/progress.cpp)
ondrix_warnings(ondrix_desktop_commands)
target_include_directories(ondrix_desktop_commands PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_desktop_commands PUBLIC ondrix_shell ondrix_desktop_command_layer ondrix_desktop_update
  ondrix_desktop_app)

include(${CMAKE_CURRENT_LIST_DIR}/icons/icon.cmake)
add_library(ondrix_desktop_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/browser/program.cmake)
ondrix_warnings(ondrix_desktop_startup)
target_include_directories(ondrix_desktop_startup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_desktop_startup PUBLIC
  ondrix_desktop_commands ondrix_shell ondrix_desktop_core ondrix_desktop_app ondrix_desktop_front_end ondrix_runtime
  ondrix_desktop_update_program ondrix_desktop_program_icon)

add_executable(ondrix-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
ondrix_warnings(ondrix-desktop)
target_link_libraries(ondrix-desktop PRIVATE ondrix_desktop_startup ondrix_update_settings)
