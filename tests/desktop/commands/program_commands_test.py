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
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell"))
from webdriver_support import (check, finish, free_port, program_session, stop, unix_line, user_env,  # noqa: E402
                               wait_for)

USER = "ondrixtest"


class Program:
    """The program under a driver session in private user folders, with a PATH that
    starts with a folder of fake programs (each logs its arguments, one line a run)."""

    def __init__(self, driver_bin, program, fakes=(), language="fr"):
        self.driver_bin, self.program, self.fakes, self.language = driver_bin, program, fakes, language
        self.helpers = []

    def __enter__(self):
        self.bin_folder = tempfile.TemporaryDirectory(prefix="ondrix-bin-")
        self.bin = self.bin_folder.name
        for name in self.fakes:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\"; done >> '%s.log'\necho >> '%s.log'\n"
                        % (path, path))
            os.chmod(path, stat.S_IRWXU)
        self.context = program_session(self.driver_bin, self.program, LANGUAGE=self.language, USER=USER,
                                       PATH=self.bin + ":/usr/bin:/bin")
        try:
            self.wd, self.root = self.context.__enter__()
        except BaseException:
            self.bin_folder.cleanup()
            raise
        try:
            self.env = user_env(self.root, automation=False)
            self.main = self.wd._session("GET", "/window")
            self.wd.wait_for("document.querySelector('[data-tb=\"add\"]')", "the main page")
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, *exc):
        for h in self.helpers:
            stop(h)
        try:
            return self.context.__exit__(*exc)
        finally:
            self.bin_folder.cleanup()

    def handles(self):
        return self.wd._session("GET", "/window/handles") or []

    def switch(self, handle):
        self.wd._session("POST", "/window", {"handle": handle})

    def runs(self, name):
        try:
            with open(os.path.join(self.bin, name + ".log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def request(self, message):
        """One line to the program's socket, as the browser's host sends it; its reply."""
        return json.loads(unix_line(os.path.join(self.env["XDG_RUNTIME_DIR"], "ondrix-" + USER), message))

    def set_clipboard(self, text):
        """xclip owns the clipboard with `text` until another owner takes it."""
        proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.helpers.append(proc)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        wait_for(lambda: self.clipboard() == text, "xclip to own the clipboard")

    def clipboard(self):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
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
    return [payload for n, payload in p.wd.script("return window.__events || []") if n == name]


def scenario_events(driver_bin, program):
    with Program(driver_bin, program) as p:
        check(p.wd.script(RECORD_EVENTS) == "function", "events recorded in the main window")

        # A one-link add from the browser opens that download's progress window.
        url = "http://127.0.0.1:%d/file.bin" % free_port()  # nothing listens there: the download fails at once
        reply = p.request({"type": "add", "items": [{"url": url}], "queue": False})
        check(reply.get("ok") is True and reply.get("count") == 1, "add from the browser: %s" % reply)
        progress = wait_for(lambda: [h for h in p.handles() if h != p.main], "the progress window")[0]
        p.switch(progress)
        wait_for(lambda: p.wd.script("return typeof window.__ondrixDispatch === 'function'"), "the progress page")
        check("progress=" in p.wd.script("return location.search"), "the second window is a progress window")
        p.wd.script(RECORD_EVENTS)
        p.switch(p.main)

        # A copied address with a listed extension is captured for the main window only.
        captured = "https://files.test/archive.zip"
        p.set_clipboard(captured)
        got = wait_for(lambda: events_named(p, "capture"), "the capture in the main window", timeout=60)
        check(got == [{"capture": {"url": captured}, "headers": []}], "capture payload: %s" % got)
        # An event for every window sent after it: once the progress window has it, it
        # would have had the capture before.
        item = p.wd.invoke("list")["value"][0]
        check(p.wd.invoke("pause", {"ids": [item["id"]]}).get("ok") is True, "pause answered")
        p.switch(progress)
        wait_for(lambda: events_named(p, "downloads"), "the list in the progress window")
        check(events_named(p, "capture") == [], "the progress window never gets the capture")
        p.switch(p.main)

        # The program's own copy lands on the clipboard and is not captured back.
        own = "https://files.test/own.zip"
        reply = p.wd.invoke("copy_text", {"text": own})
        check(reply == {"ok": True, "value": None}, "copy_text: %s" % reply)
        check(p.clipboard() == own, "the clipboard holds the copied text: %r" % p.clipboard())
        time.sleep(2.5)  # two ticks of the watch, which would capture the text if it did not know it
        later = "https://files.test/later.zip"
        p.set_clipboard(later)
        wait_for(lambda: len(events_named(p, "capture")) == 2, "the second capture", timeout=60)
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
        p.wd.script("window.__pick = null;"
                  "window.webkit.messageHandlers.ondrix.postMessage({cmd: 'pick_folder', args: {current: arguments[0]}})"
                  ".then(r => { window.__pick = typeof r === 'string' ? JSON.parse(r) : r; });", start)
        window = wait_for(lambda: viewable_window(title, p.env), "the folder dialog with its translated title")
        # The windows keep answering while the dialog is open.
        check(p.wd.invoke("queue_running") == {"ok": True, "value": False}, "another command answers meanwhile")
        pending = p.wd.script("return window.__pick")
        check(pending is None, "pick_folder waits for the dialog: %s" % pending)
        XDisplay().close_window(window)
        reply = wait_for(lambda: p.wd.script("return window.__pick"), "pick_folder's answer")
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
    return finish()


if __name__ == "__main__":
    sys.exit(main())
