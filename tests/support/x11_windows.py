"""The top-level windows of a virtual display as the tests see them: whose process they
belong to, their map state, size and minimum size, and a window manager's close."""
import ctypes
import re
import subprocess


def _run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=30).stdout


def top_level(pids):
    """Ids of the root's children whose _NET_WM_PID is one of `pids`."""
    found = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", _run("xwininfo", "-root", "-children"), re.M):
        pid = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", _run("xprop", "-id", wid, "_NET_WM_PID"))
        if pid and int(pid.group(1)) in pids:
            found.append(wid)
    return found


def info(wid):
    """{"state": "IsViewable"/"IsUnMapped"/..., "size": (w, h), "min": (w, h) or None}."""
    text = _run("xwininfo", "-id", wid)
    state = re.search(r"Map State: (\w+)", text)
    width = re.search(r"Width: (\d+)", text)
    height = re.search(r"Height: (\d+)", text)
    hints = re.search(r"minimum size: (\d+) by (\d+)", _run("xprop", "-id", wid, "WM_NORMAL_HINTS"))
    return {"state": state.group(1) if state else None,
            "size": (int(width.group(1)), int(height.group(1))) if width and height else None,
            "min": (int(hints.group(1)), int(hints.group(2))) if hints else None}


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def request_close(wid):
    """What a window manager sends on a click of the close button: WM_DELETE_WINDOW."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise AssertionError("no display to send the close to")
    try:
        e = _ClientMessage()
        e.type = 33  # ClientMessage
        e.display = display
        e.window = int(wid, 16)
        e.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        e.format = 32
        e.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(display, e.window, 0, 0, ctypes.byref(e))
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)
