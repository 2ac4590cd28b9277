# The link basket: its operations, their reader and basket::apply.
list(APPEND ONDRIX_DESKTOP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/op.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply.cpp
)
