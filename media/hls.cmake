# The HLS pipeline: playlist text helpers, the playlist reader, the segment workers and
# the download with its assembly.
list(APPEND ONDRIX_MEDIA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hls_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hls_playlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hls_download.cpp
)
list(APPEND ONDRIX_MEDIA_LIBS ondrix_url)
