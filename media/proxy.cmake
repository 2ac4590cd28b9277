# The extractor's proxy resolver (ytdlp::set_proxy_resolver, ytdlp::proxy_args).
list(APPEND ONDRIX_MEDIA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ytdlp_proxy.cpp)
list(APPEND ONDRIX_MEDIA_LIBS ondrix_url)
