# The site grabber: the link scanner, the saved-site layout, the crawl and the grab job.
list(APPEND ONDRIX_DESKTOP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crawl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grab.cpp
)
list(APPEND ONDRIX_DESKTOP_CORE_LIBS ondrix_engine ondrix_runtime ondrix_httpclient ondrix_url)
