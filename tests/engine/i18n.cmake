# Tests of the message catalogue and of the engine's error texts.
ondrix_test(engine_i18n_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp
  LIBS ondrix_i18n)
ondrix_test(engine_error_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  LIBS ondrix_i18n)
