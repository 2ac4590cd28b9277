#!/usr/bin/env python3
"""The page's options, welcome, scheduler, shutdown and chime in the real ondrix-desktop,
driven through WebKitWebDriver as a user would.

Usage: page_program_test.py <WebKitWebDriver> <ondrix-desktop>
                             first-start|tray|quiet|screenshots-light|screenshots-dark [<artifacts folder>]
  first-start: the welcome dialog of a first start, then a Save in the options and the
               Arabic preview.
  tray:        with the main window closed to the tray, the scheduler starts the queue
               one minute ahead, its end schedules the (fake) shutdown, the notice's
               Cancel cancels it, the chime's audio runs without a click, and a 15 s page
               timer keeps its period in the hidden view for over 90 s.
  quiet:       a start, a change of language (the tray's menu is made again), the main
               window hidden and shown, a progress window opened and closed, and the
               quit print no GTK, GDK or GObject critical message.
  screenshots-*: the options (General, Proxy, Scheduler), the update dialog and the
               welcome dialog as WebKit draws them, in English and Arabic, into the
               artifacts folder; the update and the welcome are brought up by the events
               the core sends for them.
Run under a virtual display and a private bus; every folder of the program is temporary
and a fake `shutdown` comes first on its PATH.
"""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver_support import check, finish, processes_of, program_session, shutdown_calls, user_env  # noqa: E402
from x11_windows import info, request_close, top_level  # noqa: E402

CATEGORY_COUNT = 6


class Page:
    """The main window's page as a user meets it, over the driver's session."""

    def __init__(self, wd):
        self.wd = wd

    def run(self, script, *args):
        return self.wd.script(script, *args)

    def invoke(self, cmd, args=None):
        return self.wd.invoke(cmd, args)

    def wait_for(self, expression, what, timeout=30):
        return self.wd.wait_for(expression, what, timeout * 1000)

    def click(self, css):
        self.wd.click(css)

    def type_into(self, css, text):
        e = self.wd.find(css)
        self.wd._session("POST", "/element/%s/clear" % e, {})
        self.wd._session("POST", "/element/%s/value" % e, {"text": text})

    def value(self, css):
        return self.run("return document.querySelector(arguments[0])?.value ?? null", css)


def read_settings(root):
    try:
        with open(os.path.join(root, "xdg_config_home", "ondrix", "settings.json"), encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def wait_file(predicate, what, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)  # the program writes from its own thread; bounded by the timeout
    raise AssertionError("timed out waiting for " + what)


def first_start(root, page):
    """A first start shows the welcome dialog; a typed folder and Get started write the
    settings and make the category folders; then a Save in the options writes what was
    typed, and the Arabic preview runs right to left until Cancel."""
    page.wait_for("document.querySelector('[data-action=\"start\"]')", "the welcome dialog")
    check(page.run("return document.querySelector('[data-action=\"start\"]').closest('[role=dialog]') !== null"),
          "welcome shown as a dialog")
    folder = os.path.join(root, "My Downloads")
    page.type_into("#welcome-dir", folder)
    page.click('[data-action="start"]')
    saved = wait_file(lambda: (read_settings(root) or {}).get("setupDone") and read_settings(root), "settings.json")
    check(saved.get("downloadDir") == folder and saved.get("categoryFolders") is True,
          "welcome saved the folder: %s" % saved)
    made = wait_file(lambda: os.path.isdir(folder) and len(os.listdir(folder)) >= CATEGORY_COUNT and os.listdir(folder),
                     "the category folders")
    check(len(made) == CATEGORY_COUNT, "six category folders: %s" % made)
    page.wait_for("!document.querySelector('[data-action=\"start\"]')", "the welcome dialog to go")

    # The options: connection and scheduler values typed, saved as typed.
    page.click('[data-tb="options"]')
    page.click('[data-tab="connection"]')
    page.type_into("#opt-speed", "250")
    page.type_into("#opt-parallel", "4")
    page.click('[data-tab="scheduler"]')
    page.click('[data-key="schedEnabled"]')
    page.type_into("#opt-start", "7")
    page.type_into('#opt-start ~ [data-part="minutes"]', "5")
    # Leaving a field writes it out in two digits.
    check(page.value("#opt-start") == "07", "the hour written out: %s" % page.value("#opt-start"))
    page.click('[data-action="save"]')
    page.wait_for("!document.querySelector('[data-panel]')", "the options to close")
    saved = wait_file(lambda: (read_settings(root) or {}).get("maxParallel") == 4 and read_settings(root),
                      "the saved options")
    check(saved.get("speedLimitKbps") == 250, "speed limit saved: %s" % saved.get("speedLimitKbps"))
    check(saved.get("scheduler", {}).get("enabled") is True and saved["scheduler"].get("start") == "07:05"
          and saved["scheduler"].get("stop") == "", "scheduler saved: %s" % saved.get("scheduler"))

    # Opened again: the stored times in 24-hour form under an English locale.
    page.click('[data-tb="scheduler"]')
    page.wait_for("document.querySelector('[data-panel=\"scheduler\"]')", "the scheduler tab")
    check(page.value("#opt-start") == "07" and page.value('#opt-start ~ [data-part="minutes"]') == "05",
          "start shown as 07:05")
    # An afternoon time stays in 24-hour form.
    page.type_into("#opt-start", "19")
    check(page.value("#opt-start") == "19", "19 h stays 19")
    page.click('[data-tab="general"]')
    page.run("const s = document.querySelector('#opt-language'); s.value = 'ar';"
             "s.dispatchEvent(new Event('change', {bubbles: true}));")
    page.wait_for("document.documentElement.dir === 'rtl'", "the Arabic preview")
    check(page.run("return document.documentElement.lang") == "ar", "Arabic page")
    check(page.run("return getComputedStyle(document.querySelector('[role=dialog]')).direction") == "rtl",
          "the dialog runs right to left")
    page.click('[data-action="cancel"]')
    page.wait_for("document.documentElement.dir === 'ltr' && !document.querySelector('[data-panel]')",
                  "Cancel to undo the preview")
    check(read_settings(root).get("scheduler", {}).get("start") == "07:05", "Cancel saved nothing")


class Files(BaseHTTPRequestHandler):
    body = os.urandom(256 * 1024)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def tray(root, page):
    """The scheduler in the hidden main window starts a queued loopback download within
    its minute; the queue's end schedules the shutdown and the notice cancels it."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), Files)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        page.wait_for("document.querySelector('[data-tb=\"add\"]') && !document.querySelector('[role=dialog]')",
                      "the main window")
        # A page timer of the scheduler's period, kept from now on in the window's view.
        page.run("window.__ticks = []; setInterval(() => window.__ticks.push(performance.now()), 15000);"
                 "const Real = window.AudioContext; window.__contexts = [];"
                 "window.AudioContext = class extends Real { constructor(o) { super(o); window.__contexts.push(this); } };")
        began = time.monotonic()
        folder = os.path.join(root, "dl")
        os.makedirs(folder, exist_ok=True)
        reply = page.invoke("add", {"url": "http://127.0.0.1:%d/file.zip" % server.server_address[1], "dir": folder,
                                    "connections": 1, "headers": None, "filename": None, "queue": True,
                                    "kind": None, "audioUrl": None, "autoDir": False})
        check(reply.get("ok") is True, "queued: %s" % reply)
        # Past the 45th second the next minute might come before the settings land.
        now = datetime.datetime.now()
        if now.second > 45:
            time.sleep(61 - now.second)  # to the start of the next minute
        at = (datetime.datetime.now() + datetime.timedelta(minutes=1)).strftime("%H:%M")
        settings = page.invoke("get_settings")["value"]
        settings["scheduler"] = {"enabled": True, "start": at, "stop": "", "days": [True] * 7, "shutdownWhenDone": True}
        settings["soundOnComplete"] = True
        settings["closeToTray"] = True
        check(page.invoke("set_settings", {"settings": settings}).get("ok") is True, "scheduler set for %s" % at)
        page.invoke("plugin:window|close")
        page.wait_for("document.visibilityState === 'hidden'", "the main window to hide", timeout=10)
        check(not os.path.exists(os.path.join(folder, "file.zip")), "nothing downloaded before the start time")

        # Within the minute: the queue starts, the file arrives, the shutdown is scheduled.
        done = wait_file(lambda: any(c.startswith("-h +1") for c in shutdown_calls(root)),
                         "the scheduled shutdown", timeout=140)
        started = datetime.datetime.now().strftime("%H:%M")
        check(started >= at, "started no earlier than %s (now %s)" % (at, started))
        check(os.path.getsize(os.path.join(folder, "file.zip")) == len(Files.body), "the queued download completed")
        check(done, "shutdown scheduled: %s" % shutdown_calls(root))
        page.wait_for("document.querySelector('[role=alertdialog]')", "the shutdown notice")
        title = page.run("return document.querySelector('[role=alertdialog] h2').textContent")
        check(title.startswith("Shutting down the computer in "), "notice: %s" % title)
        page.run("document.querySelector('[data-action=\"cancel-shutdown\"]').click()")
        wait_file(lambda: "-c" in shutdown_calls(root), "the cancelled shutdown", timeout=15)
        calls = shutdown_calls(root)
        check(len(calls) == 2 and calls[0].startswith("-h +1 ") and calls[1] == "-c", "shutdown calls: %s" % calls)

        # The chime's audio context runs without any click.
        states = page.wait_for("window.__contexts.length && window.__contexts.map(c => c.state)", "the chime")
        check(states == ["running"], "chime context: %s" % states)

        # The timer kept its period in the hidden view.
        left = 95 - (time.monotonic() - began)
        if left > 0:
            time.sleep(left)  # the period is watched over more than 90 s
        ticks = page.run("return window.__ticks")
        gaps = [(b - a) / 1000 for a, b in zip(ticks, ticks[1:])]
        # A hidden page whose timers were throttled would stretch them towards a minute;
        # a loaded machine may delay one tick by a few seconds.
        mean = (ticks[-1] - ticks[0]) / 1000 / max(1, len(gaps))
        check(len(ticks) >= 6 and all(14 <= g <= 20 for g in gaps) and 14.5 <= mean <= 16,
              "15 s timer in the hidden view: %d ticks, gaps %s" % (len(ticks), gaps))
    finally:
        server.shutdown()


MAIN_MIN, PROGRESS_MIN = (720, 420), (460, 360)  # the windows' minimum sizes tell them apart
# What GLib prints for a failed check inside GTK, GDK or GObject: each a fault of the caller.
CRITICAL = re.compile(r"\b(Gtk|Gdk|GLib-GObject|GLib)-CRITICAL \*\*.*")


def program_pid(root, program):
    """The running program itself among the processes of the test folders (not its web
    processes), or None."""
    wanted = os.path.realpath(program)
    for pid in processes_of(root):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == wanted:
                return pid
        except OSError:
            continue
    return None


def window_states(root, minimum):
    """The map states of the program's top-level windows with that minimum size."""
    return [i["state"] for i in (info(w) for w in top_level(set(processes_of(root)))) if i["min"] == minimum]


def quiet(root, page, program, log):
    """Each step a user takes with the windows, then the quit; the program's output
    holds no critical message from the toolkit at any of them."""
    page.wait_for("document.querySelector('[data-tb=\"add\"]')", "the main window")
    check(wait_file(lambda: window_states(root, MAIN_MIN) == ["IsViewable"], "the main window shown"),
          "the main window is shown")
    settings = page.invoke("get_settings")["value"]
    settings["language"] = "de"
    check(page.invoke("set_settings", {"settings": settings}).get("ok") is True, "German chosen")
    page.wait_for("document.documentElement.lang === 'de'", "the page in German")

    page.invoke("plugin:window|close")  # closeToTray: hidden, not quit
    wait_file(lambda: window_states(root, MAIN_MIN) == ["IsUnMapped"], "the main window hidden")
    # A second start hands over to the running program, which shows its window again.
    second = subprocess.run([program], env=user_env(root), stdout=log, stderr=log, timeout=60)
    check(second.returncode == 0, "the second start handed over: %s" % second.returncode)
    wait_file(lambda: window_states(root, MAIN_MIN) == ["IsViewable"], "the main window shown again")

    check(page.invoke("open_progress", {"id": 12}) == {"ok": True, "value": None}, "a progress window opened")
    wait_file(lambda: window_states(root, PROGRESS_MIN) == ["IsViewable"], "the progress window shown")
    for wid in top_level(set(processes_of(root))):
        if info(wid)["min"] == PROGRESS_MIN:
            request_close(wid)
    wait_file(lambda: not window_states(root, PROGRESS_MIN), "the progress window closed")

    # The quit of a session's end: in order, the windows torn down, the list saved.
    pid = program_pid(root, program)
    check(pid is not None, "the program's process found")
    os.kill(pid, signal.SIGTERM)
    wait_file(lambda: program_pid(root, program) is None, "the program to end", timeout=30)
    log.flush()
    log.seek(0)
    found = [m.group(0) for m in CRITICAL.finditer(log.read().decode("utf-8", "replace"))]
    check(not found, "no critical message from the toolkit: %s" % found)


SHOT_SETTINGS = {
    "setupDone": True, "downloadDir": "/tmp",
    "proxy": {"mode": "manual", "kind": "http", "host": "proxy.lan", "port": 3128, "user": "me", "bypass": ""},
    "scheduler": {"enabled": True, "start": "02:00", "stop": "", "days": [True] * 7, "shutdownWhenDone": True},
}


def dispatch(page, event, payload):
    """An event to the page by the road the shell's own events take."""
    page.run("window.__ondrixDispatch(arguments[0], arguments[1])", event, payload)


def screenshots(page, artifacts, language, theme):
    name = lambda what: "webkit-%s-%s-%s" % (what, language, theme)  # noqa: E731
    direction = "rtl" if language == "ar" else "ltr"
    page.wait_for("document.documentElement.lang === %r && document.querySelector('[data-tb=\"options\"]')"
                  % language, "the main window in " + language)
    check(page.run("return document.documentElement.dir") == direction, "%s runs %s" % (language, direction))
    page.click('[data-tb="options"]')
    page.wait_for("document.querySelector('[data-panel=\"general\"]')", "the options")
    page.wd.screenshot(artifacts, name("options-general"))
    page.click('[data-tab="proxy"]')
    page.wait_for("document.querySelector('#proxy-host')", "the proxy tab")
    check(page.value("#proxy-host") == "proxy.lan", "the stored proxy shown: %s" % page.value("#proxy-host"))
    page.wd.screenshot(artifacts, name("options-proxy"))
    page.click('[data-tab="scheduler"]')
    page.wait_for("document.querySelector('#opt-start')", "the scheduler tab")
    # In the language's digits, as the core writes them (its catalogue's "num.digits").
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "locales",
                           language + ".json"), encoding="utf-8") as f:
        digits = json.load(f)["num.digits"]
    start = digits[0] + digits[2]
    check(page.value("#opt-start") == start, "the stored start shown: %s" % page.value("#opt-start"))
    page.wd.screenshot(artifacts, name("options-scheduler"))
    page.click('[data-action="cancel"]')
    page.wait_for("!document.querySelector('[data-panel]')", "the options to close")

    dispatch(page, "update", {"version": "0.4.0", "notes": "Faster downloads.\nFixes."})
    page.wait_for("document.querySelector('.statusbar .update')", "the update link")
    page.click(".statusbar .update")
    page.wait_for("document.querySelector('[role=dialog]')", "the update dialog")
    text = page.run("return document.querySelector('[role=dialog]').textContent")
    check("0.4.0" in text and "Faster downloads." in text, "the update dialog's version and notes: %s" % text)
    page.wd.screenshot(artifacts, name("update"))
    page.click('[data-action="later"]')
    page.wait_for("!document.querySelector('[role=dialog]')", "the update dialog to close")

    settings = page.invoke("get_settings")
    check(settings.get("ok") is True, "get_settings: %s" % settings)
    dispatch(page, "settings", dict(settings.get("value") or {}, setupDone=False))
    page.wait_for("document.querySelector('[data-action=\"start\"]')", "the welcome dialog")
    page.wd.screenshot(artifacts, name("welcome"))


def main():
    driver_bin, program, mode = sys.argv[1:4]
    if mode.startswith("screenshots-"):
        theme = mode.split("-", 1)[1]
        artifacts = sys.argv[4]
        extra = {"GTK_THEME": "Adwaita:dark"} if theme == "dark" else {}
        for language in ("en", "ar"):
            files = {"xdg_config_home/ondrix/settings.json": json.dumps(dict(SHOT_SETTINGS, language=language))}
            with program_session(driver_bin, program, LANGUAGE="en_US", LANG="C.UTF-8", files=files,
                                 **extra) as (wd, _):
                screenshots(Page(wd), artifacts, language, theme)
        return finish()
    env = {"LANGUAGE": "en_US", "LANG": "C.UTF-8"}
    if mode in ("tray", "quiet"):
        env["files"] = {"xdg_config_home/ondrix/settings.json": json.dumps({"setupDone": True, "closeToTray": True})}
    with tempfile.TemporaryFile() as log:
        if mode == "quiet":
            env["log"] = log
        with program_session(driver_bin, program, **env) as (wd, root):
            if mode == "first-start":
                first_start(root, Page(wd))
            elif mode == "quiet":
                quiet(root, Page(wd), program, log)
            else:
                tray(root, Page(wd))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
