# What a second start and the browser ask of the program: the command line, the socket's
# request records with their JSON reader, and the headers of a capture.
ondrix_desktop_module(ondrix_desktop_requests
  SOURCES cli.cpp request.cpp request_json.cpp headers.cpp
  LIBS ondrix_base)
