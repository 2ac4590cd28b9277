# Title simplification, quality labels and format filters: pure helpers without state.
list(APPEND ONDRIX_MEDIA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ytdlp_choices.cpp
)
