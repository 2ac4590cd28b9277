ondrix_test(media_labels_test
  SOURCES names_test.cpp options_test.cpp ytdlp_choices_test.cpp ytdlp_records_test.cpp
  LIBS ondrix_media)
