# Separate picture and sound streams: the two legs, their combined progress and the merge.
list(APPEND ONDRIX_MEDIA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/split.cpp)
