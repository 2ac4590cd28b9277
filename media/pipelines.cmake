# Media pipeline interfaces used by the download manager: the errors and their texts,
# and the pipelines themselves.
list(APPEND ONDRIX_MEDIA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
)
list(APPEND ONDRIX_MEDIA_LIBS ondrix_engine ondrix_i18n ondrix_httpclient)
