#!/usr/bin/python3
"""The real ondrix-desktop on a private session bus and a virtual display: its tray
item, found through a StatusNotifier watcher of this script and read over dbusmenu,
and its desktop notifications, read from a mock notification server's call log.

Usage: shell_program_test.py <ondrix-desktop> <case> <desktop id>
Run under `xvfb-run -a dbus-run-session`. Each case starts its own program in a
temporary home; every process it starts is ended before it returns. Downloads come
from an HTTP server of this script on 127.0.0.1.
"""
import ctypes
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from checks import check, finish  # noqa: E402
import x11_windows  # noqa: E402

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

DEADLINE_S = 60  # each wait ends as soon as its event is seen
DESKTOP_ID = sys.argv[3] if len(sys.argv) > 3 else None  # the build's ONDRIX_DESKTOP_ID
WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


def wait_for(predicate, timeout=DEADLINE_S, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)  # polling, bounded by the deadline


class Watcher:
    """A StatusNotifier watcher and host on the session bus: items register with it,
    as with a desktop's panel."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(DEADLINE_S):
            raise AssertionError("the watcher did not start")

    def _run(self):
        self.context.push_thread_default()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: self.ready.set(), None)
        self.loop.run()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (item,) = params.unpack()
            # An item gives its object path or its bus name; the sender is its name.
            bus_name, object_path = (sender, item) if item.startswith("/") else (item, "/StatusNotifierItem")
            with self.lock:
                self.items.append((bus_name, object_path))
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (bus_name + object_path,)))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def item(self, timeout=DEADLINE_S):
        def first():
            with self.lock:
                return self.items[0] if self.items else None
        return wait_for(first, timeout)

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.loop.quit)
        self.thread.join(5)


def bus_call(name, path, iface, method, args=None, reply=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    result = bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                           Gio.DBusCallFlags.NONE, 10000, None)
    return result.unpack() if result else None


def item_property(item, prop):
    name, path = item
    (value,) = bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
    return value


def menu_layout(item):
    """The menu's entries: (id, label) for items, ("-", "") for separators."""
    name = item[0]
    path = item_property(item, "Menu")
    _revision, (_root, _props, children) = bus_call(
        name, path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for node_id, props, _sub in children:
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            entries.append(("-", ""))
        else:
            entries.append((node_id, props.get("label", "")))
    return path, entries


def menu_direction(item):
    """The reading direction the menu server exports to tray hosts ("ltr" or "rtl")."""
    (value,) = bus_call(item[0], item_property(item, "Menu"), "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("com.canonical.dbusmenu", "TextDirection")), "(v)")
    return value


def menu_click(item, label):
    path, entries = menu_layout(item)
    node = next((i for i, text in entries if text == label), None)
    if node is None:
        raise AssertionError("no menu entry %r in %s" % (label, entries))
    bus_call(item[0], path, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (node, "clicked", GLib.Variant("i", 0), 0)))


class Files(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Transfers:
    """The slow transfers the server is sending, by path: how many are open, and how
    many the program broke off."""
    lock = threading.Lock()
    open = {}
    dropped = {}

    @classmethod
    def count(cls, table, path):
        with cls.lock:
            return table.get(path, 0)

    @classmethod
    def add(cls, table, path, n):
        with cls.lock:
            table[path] = table.get(path, 0) + n


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/missing"):
            self.send_error(404)
            return
        if self.path.startswith("/slow"):
            # Bytes trickle for far longer than any case lasts: the download stays running.
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            Transfers.add(Transfers.open, self.path, 1)
            try:
                for _ in range(600):
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                Transfers.add(Transfers.dropped, self.path, 1)
            finally:
                Transfers.add(Transfers.open, self.path, -1)
            return
        body = b"ondrix test file\n" * 64
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Program:
    """One ondrix-desktop with its own home, a notification server and a watcher."""

    def __init__(self, program, settings=None, args=(), watcher=True, env_extra=None):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="ondrix-shell-")
        self.env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            path = os.path.join(self.root, name.lower())
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.env["LANGUAGE"] = "en"
        self.env.update(env_extra or {})
        self.downloads = os.path.join(self.root, "downloads")
        os.makedirs(self.downloads)
        self.data = os.path.join(self.env["XDG_CONFIG_HOME"], "ondrix")
        if settings is not None:
            os.makedirs(self.data)
            merged = {"downloadDir": self.downloads, "categoryFolders": False}
            merged.update(settings)
            with open(os.path.join(self.data, "settings.json"), "w", encoding="utf-8") as f:
                json.dump(merged, f)
        self.log = os.path.join(self.root, "notifications.log")
        self.mock = start_notification_server(self.log)
        self.watcher = Watcher() if watcher else None
        self.server = Files(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.stderr_path = os.path.join(self.root, "stderr.log")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([program, *args], env=self.env, stdout=self.stderr, stderr=self.stderr,
                                     start_new_session=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def second_start(self, *args):
        """A second start hands its command line to the running program and ends."""
        return subprocess.run([self.program, *args], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=DEADLINE_S).returncode

    def errors(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def notifications(self):
        """(title, body) of each Notify call the server got, in order."""
        return [(title, body) for _icon, title, body in notify_calls(self.log)]

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        for proc in (self.proc, self.mock):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(timeout=20)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.server.shutdown()
        self.server.server_close()
        if self.watcher:
            self.watcher.stop()
        self.stderr.close()
        subprocess.run(["rm", "-rf", self.root], check=False)


def notify_calls(log):
    """(icon, title, body) of each Notify call in a mock notification server's log."""
    try:
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    found = []
    # dbusmock logs: <time> Notify "app" 0 "icon" "summary" "body" [...] {...} -1
    field = r'"((?:[^"\\]|\\.)*)"'
    for m in re.finditer(r'Notify %s \d+ %s %s %s' % (field, field, field, field), text):
        found.append((unescape(m.group(2)), unescape(m.group(3)), unescape(m.group(4))))
    return found


def start_notification_server(log):
    """A mock notification server on the session bus, logging its calls into `log`."""
    server = subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for(lambda: name_has_owner("org.freedesktop.Notifications"))
    return server


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8")


def name_has_owner(name):
    try:
        (owned,) = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")
        return owned
    except GLib.Error:
        return False


MAIN_MIN = (720, 420)  # the main window's minimum size tells it from the others


def main_window(pid):
    """(id, info) of the program's main window, or None when it has no X window."""
    for wid in x11_windows.top_level({pid}):
        found = x11_windows.info(wid)
        if found["min"] == MAIN_MIN:
            return wid, found
    return None


def main_window_state(pid):
    """The main window's map state ("IsViewable", "IsUnMapped"), None when there is none."""
    found = main_window(pid)
    return found[1]["state"] if found else None


def downloads_json(p):
    try:
        with open(os.path.join(p.data, "downloads.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


EN_MENU = ["Show Ondrix", "Add a URL…", "-", "Start the queue", "Stop the queue", "Stop all downloads", "-",
           "Quit Ondrix"]
DE_MENU = ["Ondrix anzeigen", "Adresse hinzufügen…", "-", "Warteschlange starten", "Warteschlange anhalten",
           "Alle Downloads anhalten", "-", "Ondrix beenden"]


def labels(entries):
    return [label if node != "-" else "-" for node, label in entries]


def case_tray(program):
    """The item, its English menu, the queue and the stop from the menu, and the quit
    that saves a running download paused and ends with code 0."""
    p = Program(program, settings={"language": "en", "maxParallel": 3})
    try:
        item = p.watcher.item()
        if not check(item is not None, "the tray item registers: %s" % p.errors()):
            return
        check(item_property(item, "Title") == "Ondrix", "titled Ondrix")
        check(item_property(item, "Status") == "Active", "the item is shown")
        check(item_property(item, "IconName") == DESKTOP_ID, "the item's icon is the desktop id")
        _path, entries = menu_layout(item)
        check(labels(entries) == EN_MENU, "English menu: %s" % entries)

        # A queued download waits until the menu starts the queue.
        check(p.second_start("/d", p.url("/queued.bin"), "/n", "/a") == 0, "queued add handed over")
        queued = os.path.join(p.downloads, "queued.bin")
        time.sleep(1.0)  # long enough for a wrongly started download to arrive from loopback
        check(not os.path.exists(queued), "a queued download waits for the queue")
        menu_click(item, "Start the queue")
        check(wait_for(lambda: os.path.exists(queued) and os.path.getsize(queued) == 17 * 64),
              "the queue started the queued download")

        # stop_all breaks off a running download started outside the queue.
        check(p.second_start("/d", p.url("/slow-a.bin"), "/n") == 0, "running add handed over")
        check(wait_for(lambda: Transfers.count(Transfers.open, "/slow-a.bin") > 0), "the download runs")
        menu_click(item, "Stop all downloads")
        check(wait_for(lambda: Transfers.count(Transfers.open, "/slow-a.bin") == 0 and
                       Transfers.count(Transfers.dropped, "/slow-a.bin") > 0),
              "`stop_all` broke the transfer off")
        check(p.proc.poll() is None, "and the program goes on")

        # The quit stops a download that runs at that moment, saves it paused, and ends.
        check(p.second_start("/d", p.url("/slow-b.bin"), "/n") == 0, "second running add handed over")
        check(wait_for(lambda: Transfers.count(Transfers.open, "/slow-b.bin") > 0), "the second one runs")
        menu_click(item, "Quit Ondrix")
        # The 3 s bound of the stop-wait is the headless quit test's; a sanitizer build
        # under a full parallel run only needs the end here.
        code = p.wait_exit(60)
        check(code == 0, "the tray's quit ends with code 0, got %s: %s" % (code, p.errors()))
        saved = downloads_json(p) or []
        by_name = {d.get("filename"): d for d in saved}
        check(by_name.get("queued.bin", {}).get("status") == "completed", "queued one completed: %s" % saved)
        for name in ("slow-a.bin", "slow-b.bin"):
            check(by_name.get(name, {}).get("status") == "paused", "%s saved paused: %s" % (name, saved))
    finally:
        p.close()


def case_tray_de(program):
    """The menu in the stored language."""
    p = Program(program, settings={"language": "de"})
    try:
        item = p.watcher.item()
        if check(item is not None, "the tray item registers: %s" % p.errors()):
            check(labels(menu_layout(item)[1]) == DE_MENU, "German menu: %s" % menu_layout(item)[1])
            check(menu_direction(item) == "ltr", "laid out left to right: %s" % menu_direction(item))
    finally:
        p.close()


def case_tray_ar(program):
    """A right-to-left language lays the menu out from the right, whatever the locale."""
    p = Program(program, settings={"language": "ar"})
    try:
        item = p.watcher.item()
        if check(item is not None, "the tray item registers: %s" % p.errors()):
            check(menu_direction(item) == "rtl", "Arabic menu right to left: %s" % menu_direction(item))
    finally:
        p.close()


def case_show(program):
    """A hidden main window comes back through a middle click, `show` and `add`; a
    close with closeToTray on hides it and the program stays."""
    p = Program(program, settings={"language": "en", "closeToTray": True}, args=["--minimized"])
    try:
        item = p.watcher.item()
        if not check(item is not None, "the tray item registers: %s" % p.errors()):
            return
        pid = p.proc.pid
        # A minimized start never maps the window (it may not even be realized yet); the
        # same finder sees it once it is shown, so an absent window is a hidden one.
        time.sleep(1.0)  # the start-up's hide has run long before the item registered
        check(main_window_state(pid) in (None, "IsUnMapped"), "a minimized start keeps it hidden")
        bus_call(item[0], item[1], "org.kde.StatusNotifierItem", "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))
        check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "a middle click shows it")
        found = main_window(pid)
        icon = subprocess.run(["xprop", "-id", found[0], "_NET_WM_ICON"], capture_output=True, text=True).stdout \
            if found else ""
        check("_NET_WM_ICON(CARDINAL) =" in icon, "the window shows the program's icon: %s" % icon[:80])

        close_main_window(pid)
        check(wait_for(lambda: main_window_state(pid) == "IsUnMapped"), "a close with closeToTray on hides it")
        check(p.proc.poll() is None, "and the program stays")

        menu_click(item, "Show Ondrix")
        check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "`show` shows it")
        close_main_window(pid)
        check(wait_for(lambda: main_window_state(pid) == "IsUnMapped"), "hidden again")
        menu_click(item, "Add a URL…")
        check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "`add` shows it")
    finally:
        p.close()


def close_main_window(pid):
    """A window manager's close of the shown main window."""
    found = main_window(pid)
    if not found or found[1]["state"] != "IsViewable":
        raise AssertionError("no viewable main window to close")
    x11_windows.request_close(found[0])


def case_notify(program):
    """A finished, a failed and a threatened download, with their exact texts."""
    with tempfile.TemporaryDirectory(prefix="ondrix-scanner-") as bin_dir:
        scanner = os.path.join(bin_dir, "clamscan")
        with open(scanner, "w", encoding="utf-8") as f:
            # The file is the last argument; ClamAV's code 1 is a threat.
            f.write("#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *.exe) exit 1;; esac\nexit 0\n")
        os.chmod(scanner, 0o755)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        p = Program(program, settings={"language": "en", "antivirus": {"scan": True, "extensions": "exe zip"}},
                    env_extra=env)
        try:
            check(p.watcher.item() is not None, "the tray item registers: %s" % p.errors())
            check(p.second_start("/d", p.url("/report.zip"), "/n") == 0, "finished add handed over")
            want = [("Download complete", "report.zip")]
            check(wait_for(lambda: p.notifications() == want), "finished: %s" % p.notifications())
            check(p.second_start("/d", p.url("/missing.bin"), "/n") == 0, "failing add handed over")
            # A failure names its reason on the line under the file's name.
            want.append(("Download failed", "missing.bin\nthe server responded 404"))
            check(wait_for(lambda: p.notifications()[:2] == want), "404: %s" % p.notifications())
            check(p.second_start("/d", p.url("/tool.exe"), "/n") == 0, "threat add handed over")
            got = wait_for(lambda: ("Threat detected",
                                    "tool.exe\nThreat detected by ClamAV: do not open this file.") in p.notifications())
            check(got, "threat: %s" % p.notifications())
            check(("Download complete", "tool.exe") in p.notifications(), "the threat's download finished first")
            check_written_icon(p)
        finally:
            p.close()


def check_written_icon(p):
    """Run from the build folder, every notification names the icon the program wrote
    into its own icon folder (no theme of the desktop has it): a file:// address of
    <desktop id>.svg under the program's home that draws the program's picture."""
    icons = sorted({icon for icon, _title, _body in notify_calls(p.log)})
    if not check(len(icons) == 1 and icons[0].startswith("file:///"), "one icon file for all: %s" % icons):
        return
    path = urllib.parse.unquote(urllib.parse.urlparse(icons[0]).path)
    check(path.startswith(p.root + os.sep) and os.path.basename(path) == DESKTOP_ID + ".svg",
          "the icon is the program's own %s.svg: %s" % (DESKTOP_ID, path))
    if check(os.path.isfile(path), "the named icon exists: %s" % path):
        width, height, colours = drawn(path)
        check((width, height) == (48, 48) and colours > 8, "the named icon draws: %dx%d, %d colours"
              % (width, height, colours))


def case_fatal(program):
    """A regular file where the data folder belongs: exit 101, the start-up error line,
    and no tray item."""
    with tempfile.TemporaryDirectory(prefix="ondrix-fatal-") as root:
        config = os.path.join(root, "config")
        os.makedirs(config)
        with open(os.path.join(config, "ondrix"), "w", encoding="utf-8") as f:
            f.write("not a folder")
        p = Program(program, env_extra={"XDG_CONFIG_HOME": config})
        try:
            code = p.wait_exit(DEADLINE_S)
            check(code == 101, "exit code 101, got %s" % code)
            check("erreur au lancement de Ondrix : " in p.errors(), "the start-up line: %r" % p.errors())
            check(not p.watcher.items, "no tray item: %s" % p.watcher.items)
        finally:
            p.close()


def icon_file(theme_path, name):
    """The file a tray host finds for `name` in the item's icon theme path: the
    hicolor theme folder first, then the path's own top."""
    for sub in ("hicolor/scalable/apps", "hicolor/48x48/apps", ""):
        for ext in (".svg", ".png"):
            path = os.path.join(theme_path, sub, name + ext)
            if os.path.isfile(path):
                return path
    return None


def drawn(path):
    """The icon drawn at 48 px as a tray does: (width, height, distinct pixels)."""
    image = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 48, 48)
    data = image.get_pixels()
    step = image.get_n_channels()
    pixels = {bytes(data[i:i + step]) for i in range(0, len(data) - step + 1, step)}
    return image.get_width(), image.get_height(), len(pixels)


def case_tray_icon(program):
    """Run from the build folder, no theme of the desktop has the icon: the item names a
    theme path of the program's own where the name resolves to the program's picture.
    First without a tray host: the indicator's own fallback icon takes the same path."""
    q = Program(program, settings={"language": "en"}, watcher=False)
    try:
        check(wait_for(lambda: main_window_state(q.proc.pid) == "IsViewable"), "no tray host: the window comes up")
        time.sleep(2.0)  # the indicator looks for a host, then puts up its fallback icon
        check(q.proc.poll() is None, "no tray host: the program runs on, got %s: %s" % (q.proc.poll(), q.errors()))
    finally:
        q.close()
    p = Program(program, settings={"language": "en"})
    try:
        item = p.watcher.item()
        if not check(item is not None, "the tray item registers: %s" % p.errors()):
            return
        name = item_property(item, "IconName")
        theme_path = item_property(item, "IconThemePath")
        check(name == DESKTOP_ID, "icon name: %r" % name)
        if not check(bool(theme_path) and os.path.isdir(theme_path), "an icon theme path: %r" % theme_path):
            return
        check(theme_path.startswith(p.root), "the theme path is the program's own: %s" % theme_path)
        found = icon_file(theme_path, name)
        if not check(found is not None, "%s resolves in %s: %s" % (name, theme_path, os.listdir(theme_path))):
            return
        width, height, colours = drawn(found)
        check((width, height) == (48, 48), "the icon draws at 48 px: %dx%d" % (width, height))
        check(colours > 8, "the icon is a picture, not a blank: %d colours" % colours)
    finally:
        p.close()


# What GLib prints for a failed check inside GTK, GDK or GObject.
CRITICAL = re.compile(r"\b[\w-]+-CRITICAL \*\*.*")
SKIPPED = 77  # the test's SKIP_RETURN_CODE


def embedded_windows(pid):
    """The program's windows that are not top-level: those an XEmbed tray took in."""
    tree = x11_windows._run("xwininfo", "-root", "-tree")
    all_ids = set(re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M))
    top = set(x11_windows.top_level({pid}))
    found = []
    for wid in sorted(all_ids - top):
        owner = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", x11_windows._run("xprop", "-id", wid, "_NET_WM_PID"))
        if owner and int(owner.group(1)) == pid:
            found.append(wid)
    return found


def middle_click(wid):
    """A middle click at the middle of a window, as the pointer would make it (XTest)."""
    text = x11_windows._run("xwininfo", "-id", wid)
    left, top = (int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % axis, text).group(1)) for axis in "XY")
    width, height = (int(re.search(r"%s: (\d+)" % what, text).group(1)) for what in ("Width", "Height"))
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x.XOpenDisplay(None)
    try:
        xtst.XTestFakeMotionEvent(display, -1, left + width // 2, top + height // 2, 0)
        xtst.XTestFakeButtonEvent(display, 2, 1, 0)
        xtst.XTestFakeButtonEvent(display, 2, 0, 0)
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)


def case_xembed_tray(program):
    """A desktop whose tray is an XEmbed one (trayer) and no StatusNotifier host: the
    program's fallback icon is taken into the tray, a middle click on it shows the window
    closed to the tray, and from start to quit the program prints no critical message of
    the toolkit."""
    if subprocess.run(["sh", "-c", "command -v trayer"], stdout=subprocess.DEVNULL).returncode != 0:
        print("SKIPPED: trayer is not installed (scripts/packages.txt lists it)")
        sys.exit(SKIPPED)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        panel = lambda: '("panel" "trayer")' in x11_windows._run("xwininfo", "-root", "-children")  # noqa: E731
        if not check(wait_for(panel), "the tray's panel is up"):
            return
        p = Program(program, settings={"language": "en", "closeToTray": True}, watcher=False)
        try:
            pid = p.proc.pid
            check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "the main window comes up")
            plugs = wait_for(lambda: embedded_windows(pid))
            check(bool(plugs), "the tray took the program's icon in: %s" % p.errors())
            # The icon is the program's way back: a middle click shows the hidden window.
            close_main_window(pid)
            check(wait_for(lambda: main_window_state(pid) == "IsUnMapped"), "closed to the tray")
            if plugs:
                middle_click(plugs[0])
                check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "a middle click on the icon shows it")
            os.killpg(pid, signal.SIGTERM)
            check(p.wait_exit(30) == 0, "the program quits")
            found = CRITICAL.findall(p.errors())
            check(not found, "no critical message of the toolkit: %s" % found)
        finally:
            p.close()
    finally:
        os.killpg(tray.pid, signal.SIGTERM)
        tray.wait(timeout=20)


def case_runtime_dir(program):
    """A second start whose XDG_RUNTIME_DIR is missing, open to others or not a folder
    hands over to the running program instead of running a second one on its files."""
    user = "ondrixtest%d" % os.getpid()  # a fallback socket of this case alone
    p = Program(program, settings={"language": "en"}, env_extra={"USER": user})
    try:
        if not check(p.watcher.item() is not None, "the first start is up: %s" % p.errors()):
            return
        open_dir = os.path.join(p.root, "open-runtime")
        os.makedirs(open_dir)
        os.chmod(open_dir, 0o755)
        a_file = os.path.join(p.root, "runtime-file")
        with open(a_file, "w", encoding="utf-8") as f:
            f.write("x")
        for n, runtime in enumerate((None, open_dir, a_file, os.path.join(p.root, "missing"))):
            env = dict(p.env)
            if runtime is None:
                env.pop("XDG_RUNTIME_DIR", None)
            else:
                env["XDG_RUNTIME_DIR"] = runtime
            name = "handed-%d.bin" % n
            second = subprocess.run([program, "/d", p.url("/" + name), "/n"], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=DEADLINE_S)
            check(second.returncode == 0, "second start with XDG_RUNTIME_DIR=%s ends with 0, got %s: %s" %
                  (runtime, second.returncode, second.stdout.decode("utf-8", "replace")))
            target = os.path.join(p.downloads, name)
            check(wait_for(lambda: os.path.exists(target) and os.path.getsize(target) == 17 * 64),
                  "the running program took the request of XDG_RUNTIME_DIR=%s" % runtime)
        check(p.proc.poll() is None, "the first program runs on")
    finally:
        p.close()


def case_data_lock(program):
    """The data folder is locked by a holder that answers on no socket: a start on it
    stops with a clear line instead of running on the same list."""
    import fcntl
    with tempfile.TemporaryDirectory(prefix="ondrix-lock-") as root:
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name], mode=0o700)
        env["USER"] = "ondrixtest%d" % os.getpid()
        data = os.path.join(env["XDG_CONFIG_HOME"], "ondrix")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "instance.lock"), "w", encoding="utf-8") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            second = subprocess.run([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=DEADLINE_S, start_new_session=True)
        out = second.stdout.decode("utf-8", "replace")
        check(second.returncode == 1, "a start on a locked data folder ends with 1, got %s: %s" %
              (second.returncode, out))
        check(data in out, "its line names the data folder: %r" % out)
        check(not os.path.exists(os.path.join(data, "downloads.json")), "it wrote no list")


def case_quit_stuck(program):
    """The tray's quit while a download's job does not react (its antivirus scan hangs):
    the window goes at once, then the program saves the list and ends with code 0."""
    with tempfile.TemporaryDirectory(prefix="ondrix-scanner-") as bin_dir:
        started = os.path.join(bin_dir, "scan-started")
        scanner = os.path.join(bin_dir, "clamscan")
        with open(scanner, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n: > '%s'\nexec sleep 20\n" % started)
        os.chmod(scanner, 0o755)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        p = Program(program, settings={"language": "en", "antivirus": {"scan": True, "extensions": "zip"}},
                    env_extra=env)
        try:
            item = p.watcher.item()
            if not check(item is not None, "the tray item registers: %s" % p.errors()):
                return
            pid = p.proc.pid
            check(wait_for(lambda: main_window_state(pid) == "IsViewable"), "the main window is up")
            check(p.second_start("/d", p.url("/stuck.zip"), "/n") == 0, "the add handed over")
            check(wait_for(lambda: os.path.exists(started)), "the scan hangs")
            menu_click(item, "Quit Ondrix")
            wait_for(lambda: p.proc.poll() is not None or main_window_state(pid) != "IsViewable", step=0.01)
            state = main_window_state(pid)
            check(p.proc.poll() is None and state in (None, "IsUnMapped"),
                  "the window went while the quit still ran (state %s, exit %s)" % (state, p.proc.poll()))
            code = p.wait_exit(60)
            check(code == 0, "the quit ends with code 0, got %s: %s" % (code, p.errors()))
            saved = {d.get("filename"): d for d in downloads_json(p) or []}
            check("stuck.zip" in saved, "the download is in the saved list: %s" % saved)
        finally:
            p.close()


def case_update_failed(program):
    """Started again by an installer that failed: the reason is shown at this start."""
    reason = "cannot write /opt/ondrix/.ondrix-desktop.new-Ab12Cd: No space left on device"
    p = Program(program, settings={"language": "en"}, env_extra={"ONDRIX_UPDATE_FAILED": reason})
    try:
        check(p.watcher.item() is not None, "the tray item registers: %s" % p.errors())
        want = ("Ondrix update", "Could not install: " + reason)
        check(wait_for(lambda: want in p.notifications()), "the failure is shown: %s" % p.notifications())
        check_written_icon(p)
    finally:
        p.close()


def case_wayland(program):
    """A Wayland session that has XWayland (a compositor, here a headless weston, and an
    X display): the program takes GTK's X11 backend, where the clipboard watch sees
    other programs' copies, so its window is on the X display."""
    root = tempfile.mkdtemp(prefix="ondrix-wayland-")
    os.chmod(root, 0o700)
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-ondrix", "--idle-time=0"],
                              env=dict(os.environ, XDG_RUNTIME_DIR=root), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    socket_path = os.path.join(root, "wayland-ondrix")
    try:
        if not check(wait_for(lambda: os.path.exists(socket_path)), "the compositor is up"):
            return
        os.environ.pop("GDK_BACKEND", None)  # the user's choice would decide instead
        p = Program(program, settings={"language": "en"},
                    env_extra={"WAYLAND_DISPLAY": socket_path, "XDG_SESSION_TYPE": "wayland"})
        try:
            check(p.watcher.item() is not None, "the program is up: %s" % p.errors())
            check(wait_for(lambda: main_window_state(p.proc.pid) == "IsViewable"),
                  "its window is on the X display, not the compositor's")
        finally:
            p.close()
    finally:
        os.killpg(weston.pid, signal.SIGTERM)
        weston.wait(timeout=20)
        subprocess.run(["rm", "-rf", root], check=False)


def case_wayland_app_id(program):
    """On GTK's Wayland backend (a headless weston, no X display asked for), the
    program's top-level names the desktop id as its app id, which compositors match
    with the desktop entry. Read from the client's own protocol log."""
    root = tempfile.mkdtemp(prefix="ondrix-wayland-")
    os.chmod(root, 0o700)
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-ondrix", "--idle-time=0"],
                              env=dict(os.environ, XDG_RUNTIME_DIR=root), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    socket_path = os.path.join(root, "wayland-ondrix")
    try:
        if not check(wait_for(lambda: os.path.exists(socket_path)), "the compositor is up"):
            return
        p = Program(program, settings={"language": "en"},
                    env_extra={"WAYLAND_DISPLAY": socket_path, "XDG_SESSION_TYPE": "wayland",
                               "GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "client"})
        try:
            ids = lambda: re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', p.errors())  # noqa: E731
            check(wait_for(ids), "a top-level names its app id: %s" % p.errors()[-2000:])
            check(ids() and set(ids()) == {DESKTOP_ID}, "every top-level's app id is %s: %s" % (DESKTOP_ID, ids()))
        finally:
            p.close()
    finally:
        os.killpg(weston.pid, signal.SIGTERM)
        weston.wait(timeout=20)
        subprocess.run(["rm", "-rf", root], check=False)


CASES = {"tray": case_tray, "tray-de": case_tray_de, "tray-ar": case_tray_ar, "show": case_show, "notify": case_notify,
         "fatal": case_fatal, "tray-icon": case_tray_icon, "runtime-dir": case_runtime_dir,
         "data-lock": case_data_lock, "quit-stuck": case_quit_stuck,
         "update-failed": case_update_failed, "wayland": case_wayland, "xembed-tray": case_xembed_tray}
CASES["wayland-app-id"] = case_wayland_app_id


def main():
    program, case = sys.argv[1:3]
    CASES[case](program)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
