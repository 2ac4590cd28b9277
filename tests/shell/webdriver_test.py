#!/usr/bin/env python3
"""Drives the real ondrix-desktop window through WebKitWebDriver on loopback.

Usage: webdriver_test.py <WebKitWebDriver> <ondrix-desktop> <app_config.cpp>
Run under a virtual display and a private bus. The program's user folders live in a
temporary folder; the driver and the program are always ended before exit.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DEADLINE_S = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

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


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def configured_version(config_source):
    with open(config_source, encoding="utf-8") as f:
        found = re.search(r'c\.version\s*=\s*"([^"]+)"', f.read())
    if not found:
        raise AssertionError("no version in " + config_source)
    return found.group(1)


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


def refused_without_switch(driver_bin, program):
    """A program started without the switch never hands its window to a driver: the
    session is refused or never made within a generous bound."""
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-") as root:
        env = {k: v for k, v in os.environ.items() if k != "ONDRIX_AUTOMATION"}
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            path = os.path.join(root, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        port = free_port()
        proc = subprocess.Popen([driver_bin, "--port=%d" % port], env=env, start_new_session=True)
        try:
            wd = Driver(port)
            wd.wait_ready()
            try:
                status, reply = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": program, "args": []}}}}, timeout=20)
            except (TimeoutError, urllib.error.URLError, ConnectionError):
                return True
            if status == 200:
                print("session made without the switch: %s" % reply, file=sys.stderr)
                return False
            return True
        finally:
            stop(proc)
            end_all(root)


def page_follows_desktop(driver_bin, program):
    """The page takes the user's languages and the dark preference from the desktop:
    LANGUAGE=pt_PT:de picks the pt-BR catalogue (the web view shows the page only its
    first language, so the shell puts first the first one a catalogue serves), and
    GTK_THEME=Adwaita:dark draws the dark palette."""
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-") as root:
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            path = os.path.join(root, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env["ONDRIX_AUTOMATION"] = "1"
        env["LANGUAGE"] = "gd:pt_PT:de"
        env["GTK_THEME"] = "Adwaita:dark"
        port = free_port()
        proc = subprocess.Popen([driver_bin, "--port=%d" % port], env=env, start_new_session=True)
        wd = Driver(port)
        session = None
        try:
            wd.wait_ready()
            status, reply = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": program, "args": []}}}})
            session = reply.get("value", {}).get("sessionId")
            if status != 200 or not session:
                raise AssertionError("no session: %s" % reply)
            s = "/session/" + session
            probe = ("const done = arguments[arguments.length - 1];"
                     "const deadline = Date.now() + 20000;"
                     "(function poll() {"
                     "  const add = document.querySelector('[data-tb=\"add\"]');"
                     "  if (add || Date.now() > deadline) done({"
                     "    lang: document.documentElement.lang, dir: document.documentElement.dir,"
                     "    languages: navigator.languages,"
                     "    add: add ? add.textContent.trim() : null,"
                     "    background: getComputedStyle(document.documentElement).backgroundColor});"
                     "  else setTimeout(poll, 50);"
                     "})();")
            status, reply = wd.call("POST", s + "/execute/async", {"script": probe, "args": []})
            value = reply.get("value") or {}
            check(status == 200 and value.get("lang") == "pt-BR" and value.get("dir") == "ltr",
                  "pt_PT gives the pt-BR page: %s" % reply)
            check(value.get("add") == "Adicionar", "toolbar in Portuguese: %s" % value)
            check(value.get("background") == "rgb(32, 32, 32)", "dark palette: %s" % value)
        finally:
            if session:
                wd.call("DELETE", "/session/" + session, timeout=30)
            stop(proc)
            end_all(root)


def main():
    driver_bin, program, config_source = sys.argv[1:4]
    version = configured_version(config_source)
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-") as root:
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            path = os.path.join(root, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env["ONDRIX_AUTOMATION"] = "1"  # inherited by the program the driver starts

        port = free_port()
        proc = subprocess.Popen([driver_bin, "--port=%d" % port], env=env, start_new_session=True)
        wd = Driver(port)
        session = None
        try:
            wd.wait_ready()
            status, reply = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": program, "args": []}}}})
            check(status == 200, "session created: %s %s" % (status, reply))
            session = reply.get("value", {}).get("sessionId")
            if not session:
                raise AssertionError("no session: %s" % reply)
            s = "/session/" + session

            # The page of the main window is the one served by the private scheme.
            status, reply = wd.call("GET", s + "/url")
            check(status == 200 and str(reply.get("value", "")).startswith("ondrix://localhost/"),
                  "main window page address: %s" % reply)

            status, reply = wd.call("GET", s + "/title")
            check(status == 200 and reply.get("value") == "Ondrix", "document title: %s" % reply)

            post = ("const [cmd, done] = [arguments[0], arguments[arguments.length - 1]];"
                    "window.webkit.messageHandlers.ondrix.postMessage({cmd, args: {}})"
                    ".then(r => done(typeof r === 'string' ? JSON.parse(r) : r), e => done({thrown: String(e)}));")

            # A shell operation answers through the page's command channel.
            status, reply = wd.call("POST", s + "/execute/async", {"script": post, "args": ["plugin:app|version"]})
            check(status == 200 and reply.get("value") == {"ok": True, "value": version},
                  "version through the page: %s" % reply)

            # A command the program does not know is refused, not answered as success.
            status, reply = wd.call("POST", s + "/execute/async", {"script": post, "args": ["no_such_command"]})
            value = reply.get("value") or {}
            check(status == 200 and value.get("ok") is False and "no_such_command" in str(value.get("error")),
                  "unknown command refused: %s" % reply)

            # Sync scripts run in the real document as well.
            status, reply = wd.call("POST", s + "/execute/sync",
                                    {"script": "return [document.title, location.protocol]", "args": []})
            check(status == 200 and reply.get("value") == ["Ondrix", "ondrix:"], "script in the page: %s" % reply)
        finally:
            if session:
                wd.call("DELETE", "/session/" + session, timeout=30)
            stop(proc)
            end_all(root)
    check(refused_without_switch(driver_bin, program), "no automation session without the switch")
    page_follows_desktop(driver_bin, program)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
