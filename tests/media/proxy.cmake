ondrix_test(media_ytdlp_proxy_test
  SOURCES ytdlp_proxy_test.cpp
  LIBS ondrix_media ondrix_runtime)
