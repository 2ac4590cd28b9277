# The extractor program: record readers, installation and self-update, runs and the probe.
# The release folder is a build constant; the environment variable of the same name
# replaces it at run time (tests point it at a loopback server).
set(ONDRIX_YTDLP_RELEASE_URL "https://github.com/yt-dlp/yt-dlp/releases/latest/download"
    CACHE STRING "Release folder of the extractor program (SHA2-256SUMS and yt-dlp)")
list(APPEND ONDRIX_MEDIA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ytdlp_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ytdlp_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ytdlp_run.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ytdlp_install.cpp PROPERTIES
  COMPILE_DEFINITIONS "ONDRIX_YTDLP_RELEASE_URL=\"${ONDRIX_YTDLP_RELEASE_URL}\"")
list(APPEND ONDRIX_MEDIA_LIBS OpenSSL::Crypto)
