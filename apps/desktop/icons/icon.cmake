# The program's desktop id and its icon built into it as text; a change of the drawing
# configures again.
#
# One reverse-DNS id names the desktop entry, the AppStream component, the icon in the
# hicolor theme, the window class (and so the Wayland app id) and the icon that the tray
# and the notifications name. The commands keep their own names (ondrix-desktop,
# ondrix-host). It goes into C++ text and XML, so only the form the conventions allow
# is taken: dot-separated elements of letters, digits and "_", none starting with a digit.
set(ONDRIX_DESKTOP_ID "org.ondrix.Ondrix" CACHE STRING
  "Reverse-DNS desktop id of the program (desktop entry, AppStream id, icon, window class)")
if(NOT ONDRIX_DESKTOP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$"
   OR ONDRIX_DESKTOP_ID MATCHES "^[^.]*\\.[^.]*$")
  message(FATAL_ERROR "ONDRIX_DESKTOP_ID must be a reverse-DNS id of three or more elements "
    "(letters, digits and _, no element starting with a digit): ${ONDRIX_DESKTOP_ID}")
endif()
string(LENGTH "${ONDRIX_DESKTOP_ID}" ondrix_desktop_id_length)
if(ondrix_desktop_id_length GREATER 255)
  message(FATAL_ERROR "ONDRIX_DESKTOP_ID is longer than 255 characters")
endif()

set(ONDRIX_PROGRAM_ICON ${CMAKE_CURRENT_LIST_DIR}/ondrix-desktop.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ONDRIX_PROGRAM_ICON})
file(READ ${ONDRIX_PROGRAM_ICON} ONDRIX_PROGRAM_ICON_SVG)
configure_file(${CMAKE_CURRENT_LIST_DIR}/program_icon.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/program_icon.cpp @ONLY)
add_library(ondrix_desktop_program_icon STATIC ${CMAKE_CURRENT_BINARY_DIR}/program_icon.cpp)
ondrix_warnings(ondrix_desktop_program_icon)
target_include_directories(ondrix_desktop_program_icon PUBLIC ${PROJECT_SOURCE_DIR})
