"""What the WebKitWebDriver scripts share: the driver's HTTP client, the program started
in temporary user folders, and the checks.

Everything listens on 127.0.0.1; the driver and the program are always ended, and their
processes waited for, before the temporary folders go.
"""
import base64
import contextlib
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

DEADLINE_S = 60
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402,F401  (for the scripts)
from loopback import free_port, start_nginx, unix_line, wait_for, wait_port  # noqa: E402,F401  (for the scripts)

USER_FOLDERS = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME")


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=DEADLINE_S):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def wait_ready(self):
        deadline = time.monotonic() + DEADLINE_S
        while time.monotonic() < deadline:
            try:
                status, reply = self.call("GET", "/status", timeout=5)
                if status == 200 and reply.get("value", {}).get("ready"):
                    return
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            time.sleep(0.05)  # polling the driver's port, bounded by the deadline
        raise AssertionError("WebKitWebDriver did not become ready")

    # Session commands; each raises on a refused call, so a step never silently fails.
    def _session(self, method, path, body=None, timeout=DEADLINE_S):
        status, reply = self.call(method, "/session/%s%s" % (self.session, path), body, timeout)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, reply))
        return reply.get("value")

    def script(self, body, *args):
        return self._session("POST", "/execute/sync", {"script": body, "args": list(args)})

    def wait_for(self, expression, what, timeout_ms=20000, *args):
        """Polls a JavaScript expression in the page until it is truthy; returns it."""
        probe = ("const done = arguments[arguments.length - 1];"
                 "const args = Array.from(arguments).slice(0, -1);"
                 "const deadline = Date.now() + %d;"
                 "(function poll() {"
                 "  let v = null; try { v = (function() { return (%s); }).apply(null, args); } catch (e) {}"
                 "  if (v || Date.now() > deadline) done(v || null); else setTimeout(poll, 20);"
                 "})();") % (timeout_ms, expression)
        value = self._session("POST", "/execute/async", {"script": probe, "args": list(args)},
                              timeout_ms / 1000 + DEADLINE_S)
        if not value:
            raise AssertionError("timed out waiting for " + what)
        return value

    def invoke(self, cmd, args=None):
        """A command through the page's own channel, as a screen sends it."""
        return self._session("POST", "/execute/async", {"script": (
            "const [cmd, args, done] = arguments;"
            "window.webkit.messageHandlers.ondrix.postMessage({cmd, args})"
            ".then(r => done(typeof r === 'string' ? JSON.parse(r) : r), e => done({thrown: String(e)}));"),
            "args": [cmd, args or {}]})

    def find(self, css):
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        if not isinstance(found, dict) or ELEMENT not in found:
            raise AssertionError("no element %s: %s" % (css, found))
        return found[ELEMENT]

    def click(self, css):
        self._session("POST", "/element/%s/click" % self.find(css), {})

    def type(self, css, text):
        self._session("POST", "/element/%s/value" % self.find(css), {"text": text})

    def navigate(self, url):
        self._session("POST", "/url", {"url": url})

    def screenshot(self, folder, name):
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        png = self.snapshot()
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png)

    def snapshot(self):
        """The window as painted now, a PNG."""
        # Painting without compositing (the program's choice over a software OpenGL, as
        # under Xvfb), WebKit answers a snapshot only after its next paint, and an idle
        # page never paints: a dot of 1 % grey flickers in the top left corner meanwhile.
        self.script("const dot = document.createElement('div');"
                    "dot.id = '__snapshotDot';"
                    "dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
                    "document.documentElement.appendChild(dot);"
                    "let n = 0;"
                    "window.__snapshotDotTimer = setInterval(() => {"
                    "  dot.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'; }, 10);")
        try:
            png = base64.b64decode(self._session("GET", "/screenshot"))
        finally:
            self.script("clearInterval(window.__snapshotDotTimer); document.getElementById('__snapshotDot')?.remove();")
        check(png[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is a PNG")
        return png


def png_pixels(png, upto=None):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG as WebKit writes them: its rows
    from the top, all or the first `upto`, each `width` tuples of the pixel's channels."""
    at, chunks, header = 8, [], None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise AssertionError("an unexpected PNG: %s" % (header,))
    n = 4 if colour == 6 else 3
    data, stride = zlib.decompress(b"".join(chunks)), width * n
    rows, previous = [], bytearray(stride)
    for y in range(height if upto is None else min(upto, height)):
        kind, line = data[y * (stride + 1)], bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - n] if i >= n else 0
            up, corner = previous[i], previous[i - n] if i >= n else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * n:(x + 1) * n]) for x in range(width)])
        previous = line
    return width, height, rows


def stored_item(id, filename, status, size, downloaded, **over):
    """One record of downloads.json as the program stores it."""
    record = {"id": id, "url": "http://127.0.0.1:9/%s" % filename, "dir": "/tmp", "filename": filename,
              "path": None, "size": size, "downloaded": downloaded, "status": status, "error": None,
              "added": 1765000000 + id * 60, "max_connections": 8, "headers": [], "filename_override": None,
              "speed": 0, "connections": 0, "resumable": True, "segments": [], "parts": None, "kind": "file",
              "audio_url": None, "work_dir": None, "auto_dir": False, "quality": None, "scan": None}
    record.update(over)
    return record


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def processes_of(root):
    """Live processes started with our temporary folders in their environment: the
    program and its web processes, whichever process group the driver gave them."""
    marker = root.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if state != b"Z" and marker in environ:
            found.append(int(entry))
    return found


def end_all(root):
    """The driver may leave the program quitting (saving its list into the temporary
    folders) after the driver itself has gone; wait for every such process to end
    before the folders are removed."""
    for sig, grace in ((signal.SIGTERM, 30), (signal.SIGKILL, 10)):
        for pid in processes_of(root):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while processes_of(root) and time.monotonic() < deadline:
            time.sleep(0.1)  # bounded by the grace period
        if not processes_of(root):
            return
    raise AssertionError("processes still running with the test folders: %s" % processes_of(root))


def shutdown_log(root):
    return os.path.join(root, "shutdown.log")


def shutdown_calls(root):
    """The argument lines the fake `shutdown` was called with, in order."""
    try:
        with open(shutdown_log(root), encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def user_env(root, automation=True, **extra):
    """The environment of a program whose user folders all live under `root`, with a fake
    `shutdown` first on its PATH that only logs its arguments (the tests run as root on
    CI, where the real one would switch the machine off). An environment whose PATH finds
    any other `shutdown` is refused."""
    env = {k: v for k, v in os.environ.items() if k != "ONDRIX_AUTOMATION"}
    for name in USER_FOLDERS:
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    if automation:
        env["ONDRIX_AUTOMATION"] = "1"  # inherited by the program the driver starts
    env.update(extra)
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    fake = os.path.join(bin_dir, "shutdown")
    with open(fake, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n" % shlex.quote(shutdown_log(root)))
    os.chmod(fake, 0o700)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    found = shutil.which("shutdown", path=env["PATH"])
    if found is None or os.path.realpath(found) != os.path.realpath(fake):
        raise SystemExit("refusing to start the program: `shutdown` on its PATH is %s, not the fake" % found)
    return env


@contextlib.contextmanager
def temporary_root():
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-") as root:
        yield root


@contextlib.contextmanager
def driver(driver_bin, env, root, log=None):
    """A running WebKitWebDriver; on leaving, its session, itself and every process of
    the program are ended. With `log` (an open file) the driver's output and that of the
    program it starts, which inherits it, go there."""
    port = free_port()
    proc = subprocess.Popen([driver_bin, "--port=%d" % port], env=env, start_new_session=True,
                            stdout=log, stderr=log)
    wd = Driver(port)
    try:
        wd.wait_ready()
        yield wd
    finally:
        if wd.session:
            try:
                wd.call("DELETE", "/session/" + wd.session, timeout=30)
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
        stop(proc)
        end_all(root)


def start_program(wd, program):
    status, reply = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": program, "args": []}}}})
    wd.session = reply.get("value", {}).get("sessionId")
    if status != 200 or not wd.session:
        raise AssertionError("no session: %s %s" % (status, reply))
    # Scripts that wait for the page get more than the default 30 s.
    wd._session("POST", "/timeouts", {"script": 90000})
    return "/session/" + wd.session


@contextlib.contextmanager
def program_session(driver_bin, program, **extra_env):
    """The program started by the driver in fresh user folders, after `files` (paths
    relative to the temporary root, and their text) were written, its output into `log`
    when given; yields (driver, root)."""
    files = extra_env.pop("files", {})
    log = extra_env.pop("log", None)
    with temporary_root() as root:
        env = user_env(root, **extra_env)
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        with driver(driver_bin, env, root, log) as wd:
            start_program(wd, program)
            yield wd, root
