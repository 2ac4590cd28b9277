ondrix_test(media_ytdlp_test
  SOURCES ytdlp_run_test.cpp ytdlp_install_test.cpp
  LIBS ondrix_media ondrix_runtime ondrix_testsupport)
