# The link basket: its operations and their reader.
list(APPEND ONDRIX_DESKTOP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/op.cpp
)
