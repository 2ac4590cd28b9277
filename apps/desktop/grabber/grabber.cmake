# The site grabber: the link scanner, the saved-site layout, the crawl and the grab job.
ondrix_desktop_module(ondrix_desktop_grabber
  SOURCES scan.cpp layout.cpp records.cpp crawl.cpp grab.cpp
  LIBS ondrix_desktop_settings ondrix_desktop_manager ondrix_engine ondrix_runtime ondrix_httpclient ondrix_url)
