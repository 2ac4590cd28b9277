#!/usr/bin/env python3
"""The progress window of the real ondrix-desktop, opened through the page's command
channel under WebKitWebDriver: its size and minimum size on the display, one window a
download, and a close that leaves the download and the main window alone.

Usage: webdriver_progress_test.py <WebKitWebDriver> <ondrix-desktop>
Run under a virtual display and a private bus. The download comes from a server of this
script on 127.0.0.1 that trickles its bytes, so it runs for the whole test.
"""
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_support import check, finish, processes_of, program_session  # noqa: E402
from x11_windows import info, request_close, top_level  # noqa: E402

PROGRESS_SIZE = (560, 640)
PROGRESS_MIN = (460, 360)
MAIN_MIN = (720, 420)


class Trickle(http.server.BaseHTTPRequestHandler):
    lock = threading.Lock()
    open = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        with Trickle.lock:
            Trickle.open += 1
        try:
            for _ in range(1200):
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            with Trickle.lock:
                Trickle.open -= 1


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def wait_for(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)  # polling the display, bounded by the deadline


def windows(root, minimum):
    """(id, info) of the program's top-level windows with that minimum size."""
    found = []
    for wid in top_level(set(processes_of(root))):
        i = info(wid)
        if i["min"] == minimum:
            found.append((wid, i))
    return found


def status_of(wd, id):
    reply = wd.invoke("list")
    items = reply.get("value", []) if isinstance(reply, dict) else []
    return next((d.get("status") for d in items if d.get("id") == id), None)


def main():
    driver_bin, program = sys.argv[1:3]
    server = Server(("127.0.0.1", 0), Trickle)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/long.bin" % server.server_address[1]
    try:
        with program_session(driver_bin, program) as (wd, root):
            wd.wait_for("document.querySelector('[data-tb=\"add\"]')", "the main window's toolbar")
            check(wait_for(lambda: windows(root, MAIN_MIN)), "the main window is on the display")
            folder = os.path.join(root, "downloads")
            reply = wd.invoke("add", {"url": url, "dir": folder, "connections": 1, "headers": [],
                                      "filename": None, "queue": False, "kind": "file"})
            check(reply.get("ok") is True and isinstance(reply.get("value"), int), "add: %s" % reply)
            id = reply.get("value")
            check(wait_for(lambda: Trickle.open > 0), "the download runs")

            reply = wd.invoke("open_progress", {"id": id})
            check(reply == {"ok": True, "value": None}, "open_progress answers null: %s" % reply)
            opened = wait_for(lambda: [w for w in windows(root, PROGRESS_MIN) if w[1]["state"] == "IsViewable"])
            check(len(opened) == 1, "one progress window at %s minimum: %s" % (PROGRESS_MIN, opened))
            if opened:
                check(opened[0][1]["size"] == PROGRESS_SIZE, "its size: %s" % opened[0][1])

            # Asked again, the shell brings the same window forward and opens none.
            reply = wd.invoke("open_progress", {"id": id})
            check(reply == {"ok": True, "value": None}, "second open_progress answers null: %s" % reply)
            time.sleep(1.0)  # a wrongly made second window would be mapped by now
            again = windows(root, PROGRESS_MIN)
            check([w[0] for w in again] == [w[0] for w in opened], "still the one window: %s" % again)

            # A frame close ends that window only.
            if opened:
                request_close(opened[0][0])
            check(wait_for(lambda: not windows(root, PROGRESS_MIN)), "the progress window closed")
            main_windows = windows(root, MAIN_MIN)
            check(len(main_windows) == 1 and main_windows[0][1]["state"] == "IsViewable",
                  "the main window stays: %s" % main_windows)
            time.sleep(1.0)  # a stop or a quit would have reached the transfer by now
            check(Trickle.open > 0, "the transfer still runs")
            check(status_of(wd, id) == "downloading", "the download goes on: %s" % wd.invoke("list"))

            # An id no download has still gets its window (the page shows its gone notice).
            reply = wd.invoke("open_progress", {"id": 12})
            check(reply == {"ok": True, "value": None}, "open_progress 12 answers null: %s" % reply)
            check(wait_for(lambda: len(windows(root, PROGRESS_MIN)) == 1), "a window for id 12")
    finally:
        server.shutdown()
        server.server_close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
