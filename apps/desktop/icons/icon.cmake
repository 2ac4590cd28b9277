# The program's icon built into it as text; a change of the drawing configures again.
set(ONDRIX_PROGRAM_ICON ${CMAKE_CURRENT_LIST_DIR}/ondrix-desktop.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ONDRIX_PROGRAM_ICON})
file(READ ${ONDRIX_PROGRAM_ICON} ONDRIX_PROGRAM_ICON_SVG)
configure_file(${CMAKE_CURRENT_LIST_DIR}/program_icon.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/program_icon.cpp @ONLY)
add_library(ondrix_desktop_program_icon STATIC ${CMAKE_CURRENT_BINARY_DIR}/program_icon.cpp)
ondrix_warnings(ondrix_desktop_program_icon)
target_include_directories(ondrix_desktop_program_icon PUBLIC ${PROJECT_SOURCE_DIR})
