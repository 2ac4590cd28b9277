# Separate picture and sound jobs end to end (ffmpeg-made legs, ffprobe on the result).
ondrix_test(media_split_test
  SOURCES split_test.cpp
  LIBS ondrix_media ondrix_hls_fixtures ondrix_testsupport
  TIMEOUT 300)
