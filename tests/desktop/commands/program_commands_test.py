#!/usr/bin/env python3
"""Commands and events of the real ondrix-desktop, driven through WebKitWebDriver.

Usage: program_commands_test.py <WebKitWebDriver> <ondrix-desktop> <scenario>
Scenarios: events (a main-only event, the clipboard both ways), dialog (the real folder
dialog), extension (browsers, the extension's last contact, the store page).
Run under a virtual display and a private bus. The program's user folders live in a
temporary folder; the driver, the program and every helper started here are ended
before exit. Network traffic: loopback only (a closed port on 127.0.0.1).
"""
import ctypes
import ctypes.util
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DEADLINE_S = 60
USER = "ondrixtest"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)  # polling, bounded by the deadline


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """A loopback port with nothing listening: downloads from it fail at once."""
    return free_port()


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
        def ready():
            try:
                status, reply = self.call("GET", "/status", timeout=5)
                return status == 200 and reply.get("value", {}).get("ready")
            except (urllib.error.URLError, ConnectionError, OSError):
                return False
        wait_for(ready, "WebKitWebDriver")

    def s(self, path=""):
        return "/session/" + self.session + path

    def sync(self, script, *args):
        status, reply = self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})
        if status != 200:
            raise AssertionError("script failed: %s" % reply)
        return reply.get("value")

    def invoke(self, cmd, args=None):
        """The command's envelope as the page gets it: {ok, value} or {ok, error}."""
        script = ("const [cmd, args, done] = arguments;"
                  "window.webkit.messageHandlers.ondrix.postMessage({cmd, args})"
                  ".then(r => done(typeof r === 'string' ? JSON.parse(r) : r), e => done({thrown: String(e)}));")
        status, reply = self.call("POST", self.s("/execute/async"),
                                  {"script": script, "args": [cmd, {} if args is None else args]})
        if status != 200:
            raise AssertionError("%s: %s" % (cmd, reply))
        return reply.get("value")

    def handles(self):
        return self.call("GET", self.s("/window/handles"))[1].get("value") or []

    def switch(self, handle):
        status, reply = self.call("POST", self.s("/window"), {"handle": handle})
        if status != 200:
            raise AssertionError("switch to %s: %s" % (handle, reply))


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
    """Live processes with our temporary folders in their environment."""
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


class Program:
    """The program under a driver session, with private folders and a PATH that starts
    with a folder of fake programs (each logs its arguments, one line a run)."""

    def __init__(self, driver_bin, program, fakes=(), language="fr"):
        self.driver_bin, self.program, self.fakes, self.language = driver_bin, program, fakes, language

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ondrix-pc-")
        self.root = self.tmp.name
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            path = os.path.join(self.root, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        self.env = env
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name in self.fakes:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\"; done >> '%s.log'\necho >> '%s.log'\n"
                        % (path, path))
            os.chmod(path, stat.S_IRWXU)
        env["PATH"] = self.bin + ":/usr/bin:/bin"
        env["ONDRIX_AUTOMATION"] = "1"
        env["LANGUAGE"] = self.language
        env["USER"] = USER
        self.helpers = []
        port = free_port()
        self.proc = subprocess.Popen([self.driver_bin, "--port=%d" % port], env=env, start_new_session=True)
        self.wd = Driver(port)
        try:
            self.wd.wait_ready()
            status, reply = self.wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": self.program, "args": []}}}})
            self.wd.session = reply.get("value", {}).get("sessionId")
            if status != 200 or not self.wd.session:
                raise AssertionError("no session: %s" % reply)
            self.main = self.wd.call("GET", self.wd.s("/window"))[1].get("value")
            wait_for(lambda: self.wd.sync("return !!document.querySelector('[data-tb=\"add\"]')"), "the main page")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for h in self.helpers:
            stop(h)
        if self.wd.session:
            try:
                self.wd.call("DELETE", self.wd.s(), timeout=30)
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
        stop(self.proc)
        end_all(self.root)
        self.tmp.cleanup()

    def runs(self, name):
        try:
            with open(os.path.join(self.bin, name + ".log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def request(self, message):
        """One line to the program's socket, as the browser's host sends it; its reply."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "ondrix-" + USER)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect(path)
            s.sendall((json.dumps(message) + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return json.loads(reply)

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, start_new_session=True, **kw)
        self.helpers.append(proc)
        return proc

    def set_clipboard(self, text):
        """xclip owns the clipboard with `text` until another owner takes it."""
        proc = self.spawn(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        wait_for(lambda: self.clipboard() == text, "xclip to own the clipboard")

    def clipboard(self):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                             timeout=10)
        return out.stdout.decode() if out.returncode == 0 else None


RECORD_EVENTS = ("if (!window.__events) {"
                 "  window.__events = [];"
                 "  const original = window.__ondrixDispatch;"
                 "  window.__ondrixDispatch = (name, payload) => {"
                 "    window.__events.push([name, payload]);"
                 "    return original && original(name, payload);"
                 "  };"
                 "}"
                 "return typeof window.__ondrixDispatch;")


def events_named(p, name):
    return [payload for n, payload in p.wd.sync("return window.__events || []") if n == name]


def scenario_events(driver_bin, program):
    with Program(driver_bin, program) as p:
        check(p.wd.sync(RECORD_EVENTS) == "function", "events recorded in the main window")

        # A one-link add from the browser opens that download's progress window.
        url = "http://127.0.0.1:%d/file.bin" % closed_port()
        reply = p.request({"type": "add", "items": [{"url": url}], "queue": False})
        check(reply.get("ok") is True and reply.get("count") == 1, "add from the browser: %s" % reply)
        progress = wait_for(lambda: [h for h in p.wd.handles() if h != p.main], "the progress window")[0]
        p.wd.switch(progress)
        wait_for(lambda: p.wd.sync("return typeof window.__ondrixDispatch === 'function'"), "the progress page")
        check("progress=" in p.wd.sync("return location.search"), "the second window is a progress window")
        p.wd.sync(RECORD_EVENTS)
        p.wd.switch(p.main)

        # A copied address with a listed extension is captured for the main window only.
        captured = "https://files.test/archive.zip"
        p.set_clipboard(captured)
        got = wait_for(lambda: events_named(p, "capture"), "the capture in the main window")
        check(got == [{"capture": {"url": captured}, "headers": []}], "capture payload: %s" % got)
        # An event for every window sent after it: once the progress window has it, it
        # would have had the capture before.
        item = p.wd.invoke("list")["value"][0]
        check(p.wd.invoke("pause", {"ids": [item["id"]]}).get("ok") is True, "pause answered")
        p.wd.switch(progress)
        wait_for(lambda: events_named(p, "downloads"), "the list in the progress window")
        check(events_named(p, "capture") == [], "the progress window never gets the capture")
        p.wd.switch(p.main)

        # The program's own copy lands on the clipboard and is not captured back.
        own = "https://files.test/own.zip"
        reply = p.wd.invoke("copy_text", {"text": own})
        check(reply == {"ok": True, "value": None}, "copy_text: %s" % reply)
        check(p.clipboard() == own, "the clipboard holds the copied text: %r" % p.clipboard())
        time.sleep(2.5)  # two ticks of the watch, which would capture the text if it did not know it
        later = "https://files.test/later.zip"
        p.set_clipboard(later)
        wait_for(lambda: len(events_named(p, "capture")) == 2, "the second capture")
        urls = [e["capture"]["url"] for e in events_named(p, "capture")]
        check(urls == [captured, later], "captures: %s" % urls)


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


class XDisplay:
    """Just enough Xlib (through ctypes) to send a window the close request that a
    window manager sends when its close button is clicked."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            raise AssertionError("no display")

    def close_window(self, window):
        protocols = self.x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        delete = self.x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = protocols
        ev.xclient.format = 32
        ev.xclient.data[0] = delete
        ev.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.d)

    def __del__(self):
        if getattr(self, "d", None):
            self.x.XCloseDisplay(self.d)


def viewable_window(title, env):
    """The id of a mapped top-level window of that title, or None."""
    out = subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True, timeout=10)
    text = out.stdout.decode(errors="replace")
    found = re.search(r"Window id: (0x[0-9a-f]+)", text)
    return int(found.group(1), 16) if found and "IsViewable" in text else None


def scenario_dialog(driver_bin, program):
    title = "Choisir le dossier de destination"
    with Program(driver_bin, program, language="fr") as p:
        start = os.path.join(p.root, "start here")
        os.makedirs(start)
        check(viewable_window(title, p.env) is None, "no dialog before the command")
        p.wd.sync("window.__pick = null;"
                  "window.webkit.messageHandlers.ondrix.postMessage({cmd: 'pick_folder', args: {current: arguments[0]}})"
                  ".then(r => { window.__pick = typeof r === 'string' ? JSON.parse(r) : r; });", start)
        window = wait_for(lambda: viewable_window(title, p.env), "the folder dialog with its translated title")
        # The windows keep answering while the dialog is open.
        check(p.wd.invoke("queue_running") == {"ok": True, "value": False}, "another command answers meanwhile")
        pending = p.wd.sync("return window.__pick")
        check(pending is None, "pick_folder waits for the dialog: %s" % pending)
        XDisplay().close_window(window)
        reply = wait_for(lambda: p.wd.sync("return window.__pick"), "pick_folder's answer")
        check(reply == {"ok": True, "value": None}, "a closed dialog answers null: %s" % reply)
        wait_for(lambda: viewable_window(title, p.env) is None, "the dialog to go")


def scenario_extension(driver_bin, program):
    with Program(driver_bin, program, fakes=("google-chrome",)) as p:
        expected = {"browsers": [{"id": "chrome", "name": "Google Chrome", "store": True}],
                    "folder": None, "seen": None}
        reply = p.wd.invoke("extension_info")
        check(reply == {"ok": True, "value": expected}, "extension_info before any contact: %s" % reply)

        before = int(time.time())
        reply = p.request({"type": "hello"})
        check(reply.get("ok") is True, "hello: %s" % reply)
        seen = p.wd.invoke("extension_info").get("value", {}).get("seen")
        check(isinstance(seen, int) and before <= seen <= int(time.time()), "seen after the hello: %s" % seen)

        reply = p.wd.invoke("install_extension", {"browser": "chrome"})
        check(reply == {"ok": True, "value": {"mode": "store"}}, "install in chrome: %s" % reply)
        runs = wait_for(lambda: p.runs("google-chrome"), "the browser started")
        check(len(runs) == 1 and re.fullmatch(r"\[https://\S+/[a-p]{32}\]", runs[0]) is not None,
              "the browser opens the extension's store page: %s" % runs)
        reply = p.wd.invoke("install_extension", {"browser": "edge"})
        check(reply == {"ok": False, "error": "Microsoft Edge n'est pas installé"}, "edge missing: %s" % reply)
        reply = p.wd.invoke("install_extension", {})
        check(reply == {"ok": False, "error": "invalid args `browser` for command `install_extension`: "
                                             "command install_extension missing required key browser"},
              "missing argument: %s" % reply)
        reply = p.wd.invoke("Extension_info")
        check(reply == {"ok": False, "error": "Command Extension_info not found"}, "unknown name: %s" % reply)


SCENARIOS = {"events": scenario_events, "dialog": scenario_dialog, "extension": scenario_extension}


def main():
    driver_bin, program, scenario = sys.argv[1:4]
    SCENARIOS[scenario](driver_bin, program)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
