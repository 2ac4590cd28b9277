#!/usr/bin/env python3
"""CPU of ondrix-desktop and its web views with a long list, at rest and while downloading.

Starts the real program with its main window shown, in fresh user folders whose
downloads.json holds 1,000 finished downloads, against a loopback server that sends every
download at a steady 200 KiB/s (no ranges, so one connection a download). The CPU share is
user + system time from /proc/<pid>/stat of the program and every process started with
its folders (its WebKit web and network processes), over a measured span, in per cent of
one core. Three states:

  rest      nothing runs, from --rest-settle seconds after the start (the page's first
            drawing of the list and the web process's start-up take some seconds)
  one       one download added by the socket's `add`, which opens its progress window
  thirty    30 downloads added at once (a second start of the program, no progress window)

Needs a display and a session bus:

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
      bench/desktop_cpu_bench.py --program build/rel/apps/desktop/ondrix-desktop [--rounds 3]
"""
import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "shell"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from loopback import unix_line  # noqa: E402
from webdriver_support import end_all, processes_of, stop, stored_item, temporary_root, user_env  # noqa: E402

STORED = 1000
RATE = 200 * 1024          # bytes a second, each download
CHUNK = RATE // 10         # sent every 100 ms
SIZE = 1 << 30             # never reached within a round
LIMIT_S = 60               # a bound on every wait
TICKS = os.sysconf("SC_CLK_TCK")


class Paced(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        block = b"\0" * CHUNK
        sent = 0
        start = time.monotonic()
        try:
            while sent < SIZE and not self.server.stopping:
                self.wfile.write(block)
                sent += CHUNK
                # On a grid, so that a late write does not slow the rate down.
                wait = start + sent / RATE - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        except OSError:
            pass  # the program stopped the download or quit


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    stopping = False


def cpu_ticks(pids):
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            out[pid] = int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return out


def share(root, seconds):
    """Per cent of one core used by the program's processes over `seconds`."""
    before = cpu_ticks(processes_of(root))
    t0 = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(processes_of(root))
    elapsed = time.monotonic() - t0
    used = sum(t - before.get(pid, 0) for pid, t in after.items())
    return 100.0 * used / TICKS / elapsed


def wait_for(check, what):
    deadline = time.monotonic() + LIMIT_S
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.1)


def downloading(root):
    """How many stored downloads run: the list is saved every few seconds while any does."""
    try:
        with open(os.path.join(root, "xdg_config_home", "ondrix", "downloads.json"), encoding="utf-8") as f:
            return sum(1 for i in json.load(f) if i["status"] == "downloading")
    except (OSError, ValueError):
        return 0


def run(program, base, adds, settle, rest_settle, span, states):
    """One start of the program; `adds` is a list of (state name, item count)."""
    with temporary_root() as root:
        env = user_env(root, automation=False, LANGUAGE="en")
        folder = os.path.join(root, "Downloads")
        os.makedirs(folder)
        config = os.path.join(root, "xdg_config_home", "ondrix")
        os.makedirs(config, exist_ok=True)
        stored = [stored_item(i + 1, "file-%d.bin" % (i + 1), "completed", 1 << 29, 1 << 29, dir=folder)
                  for i in range(STORED)]
        with open(os.path.join(config, "downloads.json"), "w", encoding="utf-8") as f:
            json.dump(stored, f)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"language": "en", "setupDone": True, "downloadDir": folder}, f)
        user = os.environ.get("USER") or os.environ.get("LOGNAME") or "default"
        path = os.path.join(env["XDG_RUNTIME_DIR"], "ondrix-" + user)
        log = open(os.path.join(root, "program.log"), "wb")
        program_proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        try:
            wait_for(lambda: os.path.exists(path) or program_proc.poll() is not None, "the program's socket")
            if program_proc.poll() is not None:
                raise RuntimeError("the program ended at start")
            time.sleep(rest_settle if "rest" in states else settle)
            if "rest" in states:
                states["rest"].append(share(root, span))
            added = 0
            for name, count in adds:
                items = [{"url": "%s/run-%d.bin" % (base, added + k), "filename": "run-%d.bin" % (added + k)}
                         for k in range(count)]
                reply = json.loads(unix_line(path, {"type": "add", "items": items, "queue": False}, LIMIT_S) or b"null")
                if not reply or not reply.get("ok"):
                    raise RuntimeError("add refused: %s" % reply)
                added += count
                wait_for(lambda: downloading(root) >= added, "%d running downloads" % added)
                time.sleep(settle)
                states[name].append(share(root, span))
        finally:
            stop(program_proc)
            end_all(root)
            log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="ondrix-desktop (a Release build)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds before each measured span")
    parser.add_argument("--rest-settle", type=float, default=20.0, help="seconds after the start before rest")
    parser.add_argument("--span", type=float, default=15.0, help="seconds measured in each state")
    a = parser.parse_args()
    server = Server(("127.0.0.1", 0), Paced)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    states = {"rest": [], "one": [], "thirty": []}
    try:
        for _ in range(a.rounds):
            run(a.program, base, [("one", 1)], a.settle, a.rest_settle, a.span, {k: states[k] for k in ("rest", "one")})
            run(a.program, base, [("thirty", 30)], a.settle, a.rest_settle, a.span, {"thirty": states["thirty"]})
    finally:
        server.stopping = True
        server.shutdown()
    load = os.getloadavg()
    labels = {"rest": "at rest", "one": "one download, its progress window open", "thirty": "30 downloads"}
    for key, label in labels.items():
        runs = ", ".join("%.1f" % v for v in states[key])
        print("%-40s %5.1f %% of one core (median; runs %s)" % (label, statistics.median(states[key]), runs))
    print("%d stored downloads, %d KiB/s a download, %.0f s a span; load average %.2f %.2f %.2f, %d CPUs"
          % (STORED, RATE // 1024, a.span, load[0], load[1], load[2], os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
