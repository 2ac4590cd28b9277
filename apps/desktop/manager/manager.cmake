# The download manager: the records, the list, the queue, the jobs, the move, the mark and
# scan, page analysis, the events to the page and the manager's set-up at start.
ondrix_desktop_module(ondrix_desktop_manager
  SOURCES item.cpp events.cpp list.cpp saves.cpp manager.cpp job.cpp move.cpp antivirus.cpp page_analysis.cpp setup.cpp
  LIBS ondrix_desktop_settings ondrix_engine ondrix_media ondrix_runtime ondrix_httpclient ondrix_url ondrix_platform)
