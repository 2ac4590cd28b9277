# The download manager: the list, the queue, the jobs, the move, the mark and the scan.
list(APPEND ONDRIX_DESKTOP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/move.cpp
  ${CMAKE_CURRENT_LIST_DIR}/antivirus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
)
list(APPEND ONDRIX_DESKTOP_CORE_LIBS ondrix_engine ondrix_media ondrix_runtime ondrix_httpclient ondrix_url)
