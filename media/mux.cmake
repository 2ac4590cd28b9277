# The MP4 merge (target ondrix_mux): box layer, writers and driver over plain descriptors,
# and the display of its error through the message catalogue.
add_library(ondrix_mux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mux_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux_merge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux_error.cpp
)
ondrix_warnings(ondrix_mux)
target_include_directories(ondrix_mux PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_mux PUBLIC ondrix_base ondrix_i18n ondrix_runtime)
list(APPEND ONDRIX_MEDIA_LIBS ondrix_mux)
