ondrix_test(media_hls_pure_test
  SOURCES hls_text_test.cpp hls_playlist_test.cpp error_test.cpp
  LIBS ondrix_media)

add_library(ondrix_hls_fixtures STATIC hls_fixtures.cpp split_fixtures.cpp)
ondrix_warnings(ondrix_hls_fixtures)
target_link_libraries(ondrix_hls_fixtures PUBLIC ondrix_media ondrix_testsupport)
# Made by ffmpeg on first use and shared by the test processes of this build.
target_compile_definitions(ondrix_hls_fixtures PRIVATE ONDRIX_HLS_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/hls-fixtures")

ondrix_test(media_hls_download_test
  SOURCES hls_download_test.cpp
  LIBS ondrix_media ondrix_hls_fixtures ondrix_testsupport
  TIMEOUT 300)

ondrix_test(media_hls_fetch_test
  SOURCES hls_fetch_test.cpp
  LIBS ondrix_hls_fixtures ondrix_testsupport
  TIMEOUT 300)
target_compile_definitions(media_hls_fetch_test PRIVATE ONDRIX_FETCH_BINARY="$<TARGET_FILE:ondrix-fetch>")
add_dependencies(media_hls_fetch_test ondrix-fetch)
ondrix_use_sync_order(media_hls_fetch_test)
