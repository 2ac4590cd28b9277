# The per-user socket: its name, the line reader, the listener and server, and the reply
# to each request.
# The socket's name alone: ondrix-host links this and nothing else of the desktop program.
ondrix_desktop_module(ondrix_pipe_name SOURCES pipe_name.cpp LIBS ondrix_base)
ondrix_desktop_module(ondrix_desktop_ipc
  SOURCES ipc.cpp lines.cpp dispatch.cpp
  LIBS ondrix_pipe_name ondrix_desktop_requests ondrix_desktop_basket ondrix_desktop_settings ondrix_base
       ondrix_platform ondrix_runtime ondrix_i18n)
