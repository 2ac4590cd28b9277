ondrix_test(media_labels_test
  SOURCES names_test.cpp
  LIBS ondrix_media)
