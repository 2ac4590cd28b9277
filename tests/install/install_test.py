#!/usr/bin/python3
"""The build installed into a temporary prefix: every file with its mode and nothing
else, the desktop entry and the AppStream metadata through their validators, the entry's
icon looked up in the installed hicolor theme at every size, and the installed
ondrix-desktop started from the prefix, driven through WebKitWebDriver: its main window
and its class, its tray item's and its notifications' icon, its extension folder, its
host manifests and its start-at-login entry. The entry, the metadata and the icon are
named by the desktop id; the programs keep their command names.

Usage: install_test.py <cmake> <build folder> <WebKitWebDriver> <version> <icon.svg> <desktop id>
Run under `xvfb-run -a dbus-run-session`. The program's user folders live in a temporary
folder; the driver and the program are ended before exit. No network traffic.
"""
import glob
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "desktop", "main"))
from webdriver_support import check, finish, program_session, user_env, wait_for  # noqa: E402
# The tray watcher and the mock notification server of the program's shell tests.
from shell_program_test import Watcher, item_property, notify_calls, start_notification_server  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256)
ICON = sys.argv[6] if len(sys.argv) > 6 else ""  # the desktop id names the icon, the entry and the metadata
ENTRY = "share/applications/%s.desktop" % ICON
METAINFO = "share/metainfo/%s.metainfo.xml" % ICON
RESOURCE = "share/ondrix"


def expected_tree():
    """Every path under the prefix, with its permission bits."""
    files = {"bin/ondrix-desktop": 0o755, "bin/ondrix-host": 0o755, ENTRY: 0o644, METAINFO: 0o644,
             "share/icons/hicolor/scalable/apps/%s.svg" % ICON: 0o644}
    for size in SIZES:
        files["share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, ICON)] = 0o644
    tree = {path: ("file", mode) for path, mode in files.items()}
    tree[RESOURCE] = ("dir", 0o755)  # empty: the project ships nothing there yet
    for path in list(tree):
        parent = os.path.dirname(path)
        while parent:
            tree[parent] = ("dir", 0o755)
            parent = os.path.dirname(parent)
    return tree


def installed_tree(prefix):
    tree = {}
    for folder, dirs, files in os.walk(prefix):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = "dir" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other"
            tree[os.path.relpath(path, prefix)] = (kind, stat.S_IMODE(st.st_mode))
    return tree


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    check(lines[:1] == ["[Desktop Entry]"], "the entry starts with its group: %s" % lines[:1])
    for line in lines[1:]:
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            keys[key] = value
    return keys


def check_files(prefix, svg):
    got, want = installed_tree(prefix), expected_tree()
    for path in sorted(set(got) | set(want)):
        check(got.get(path) == want.get(path),
              "%s: installed %s, expected %s" % (path, got.get(path), want.get(path)))
    for size in SIZES:
        png = os.path.join(prefix, "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, ICON))
        if os.path.exists(png):
            check(png_size(png) == (size, size), "%s is a %dx%d PNG: %s" % (png, size, size, png_size(png)))
    scalable = os.path.join(prefix, "share/icons/hicolor/scalable/apps/%s.svg" % ICON)
    if os.path.exists(scalable):
        with open(scalable, "rb") as a, open(svg, "rb") as b:
            check(a.read() == b.read(), "the scalable icon is the program's SVG")
    # Installed programs carry no search path into the build folder.
    for program in ("ondrix-desktop", "ondrix-host"):
        path = os.path.join(prefix, "bin", program)
        if os.path.exists(path):
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, timeout=60).stdout
            check(not re.search(r"\((RPATH|RUNPATH)\)", dynamic), "%s has no RPATH/RUNPATH" % program)


def check_entry_and_metadata(prefix, version):
    entry = os.path.join(prefix, ENTRY)
    out = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=60)
    print("desktop-file-validate: rc %d %s%s" % (out.returncode, out.stdout, out.stderr), file=sys.stderr)
    check(out.returncode == 0 and (out.stdout + out.stderr) == "",
          "desktop-file-validate has nothing to say: %s%s" % (out.stdout, out.stderr))
    keys = desktop_entry(entry)
    want = {"Type": "Application", "Name": "Ondrix", "Exec": "ondrix-desktop %U", "Icon": ICON,
            "Categories": "Network;FileTransfer;", "Terminal": "false", "StartupWMClass": ICON}
    for key, value in want.items():
        check(keys.get(key) == value, "entry %s=%s: %s" % (key, value, keys.get(key)))
    check(bool(keys.get("GenericName")) and bool(keys.get("Comment")), "a generic name and a comment: %s" % keys)

    metainfo = os.path.join(prefix, METAINFO)
    out = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True,
                         timeout=120)
    print("appstreamcli validate: rc %d\n%s%s" % (out.returncode, out.stdout, out.stderr), file=sys.stderr)
    # Pedantic notes aside, every issue counts: a warning fails the validation (code 3).
    issues = [line for line in (out.stdout + out.stderr).splitlines() if re.match(r"^[EWI]:", line)]
    check(out.returncode == 0 and issues == [] and out.stdout.strip() != "",
          "appstreamcli validates it without an issue (rc %d): %s" % (out.returncode, issues))
    root = ET.parse(metainfo).getroot()
    check(root.get("type") == "desktop-application", "a desktop application's metadata")
    check(root.findtext("id") == ICON, "its id: %s" % root.findtext("id"))
    homepage = [u.text for u in root.iter("url") if u.get("type") == "homepage"]
    check(len(homepage) == 1 and re.match(r"^https?://[^/\s]+", homepage[0] or ""), "a home page: %s" % homepage)
    launchable = root.find("launchable")
    check(launchable is not None and launchable.get("type") == "desktop-id"
          and launchable.text == os.path.basename(ENTRY), "the entry is its launchable")
    check(root.find("content_rating") is not None, "a content rating")
    releases = [r.get("version") for r in root.iter("release")]
    check(releases == [version], "the release is the project's version: %s" % releases)
    return keys


def check_icon_lookup(prefix, icon):
    """The entry's Icon as a desktop finds it: GTK's icon theme over XDG_DATA_DIRS with
    the prefix's share first. Every size resolves to the prefix's own bitmap."""
    os.environ["XDG_DATA_DIRS"] = os.path.join(prefix, "share") + ":/usr/local/share:/usr/share"
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk
    theme = Gtk.IconTheme.get_default()
    hicolor = os.path.join(prefix, "share", "icons", "hicolor")
    for size in SIZES:
        info = theme.lookup_icon(icon, size, Gtk.IconLookupFlags.NO_SVG)
        found = info.get_filename() if info else None
        check(found == os.path.join(hicolor, "%dx%d" % (size, size), "apps", icon + ".png"),
              "icon %s at %d px resolves in the installed theme: %s" % (icon, size, found))
    # A size without a bitmap of its own is drawn from the scalable icon.
    info = theme.lookup_icon(icon, 96, Gtk.IconLookupFlags.FORCE_SVG)
    found = info.get_filename() if info else None
    check(found == os.path.join(hicolor, "scalable", "apps", icon + ".svg"),
          "the scalable icon resolves in the installed theme: %s" % found)


def program_window(title, program, env):
    """The id of a mapped top-level window of that title whose process is `program`."""
    out = subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True, text=True, timeout=10)
    found = re.search(r"Window id: (0x[0-9a-f]+)", out.stdout)
    if not found or "IsViewable" not in out.stdout:
        return None
    pid = re.search(r"= (\d+)", subprocess.run(["xprop", "-id", found.group(1), "_NET_WM_PID"], env=env,
                                                capture_output=True, text=True, timeout=10).stdout)
    try:
        exe = os.readlink("/proc/%s/exe" % pid.group(1)) if pid else None
    except OSError:
        exe = None
    return found.group(1) if exe == program else None


def end_process_group(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def check_program(driver_bin, prefix, entry_keys, with_extension, watcher, log):
    program = os.path.join(prefix, "bin", "ondrix-desktop")
    host = os.path.join(prefix, "bin", "ondrix-host")
    resource = os.path.join(prefix, RESOURCE)
    extension = os.path.join(resource, "extension")
    if with_extension:
        os.makedirs(extension)
        with open(os.path.join(extension, "manifest.json"), "w", encoding="utf-8") as f:
            f.write('{"manifest_version": 3, "name": "Ondrix", "version": "1"}\n')
    share = os.path.join(prefix, "share")
    # A start by an installer that failed shows a notification at once.
    with program_session(driver_bin, program, LANGUAGE="en", USER="ondrixtest", ONDRIX_UPDATE_FAILED="test",
                         XDG_DATA_DIRS=share + ":/usr/local/share:/usr/share") as (wd, root):
        env = user_env(root, automation=False)
        wd.wait_for("document.querySelector('[data-tb=\"add\"]')", "the main page")
        window = wait_for(lambda: program_window("Ondrix", program, env),
                          "the installed program's window Ondrix", timeout=60)
        wm_class = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=env, capture_output=True, text=True,
                                  timeout=10).stdout
        classes = re.findall(r'"([^"]*)"', wm_class)
        check(classes == [ICON, ICON], "the window's name and class are the desktop id: %s" % wm_class)
        check(entry_keys.get("StartupWMClass") in classes[1:],
              "StartupWMClass %s is the window's class: %s" % (entry_keys.get("StartupWMClass"), wm_class))

        # Installed, the tray and the notifications name the themed icon, no folder of their own.
        item = None if with_extension else watcher.item()  # the first start's item
        if not with_extension and check(item is not None, "the tray item registers"):
            check(item_property(item, "IconName") == ICON, "the tray names %s: %s" % (ICON, item_property(
                item, "IconName")))
            check(item_property(item, "IconThemePath") == "", "the tray needs no icon folder: %r" % item_property(
                item, "IconThemePath"))
        shown = wait_for(lambda: [c for c in notify_calls(log) if c[1] == "Ondrix update"], "the notification",
                         timeout=60)
        check({icon for icon, _title, _body in shown} == {ICON}, "the notification names %s: %s" % (ICON, shown))

        reply = wd.invoke("extension_info")
        folder = reply.get("value", {}).get("folder", "absent") if reply.get("ok") else "refused"
        check(folder == (extension if with_extension else None),
              "extension_info's folder with%s an extension in %s: %s" % ("" if with_extension else "out", resource,
                                                                       reply))
        if with_extension:
            return

        # The host manifests name the installed host, beside the installed program.
        config = env["XDG_CONFIG_HOME"]
        manifest = wait_for(lambda: read_json(os.path.join(config, "ondrix", "native-host.json")),
                            "the host manifest", timeout=60)
        check(manifest.get("path") == host, "native-host.json names %s: %s" % (host, manifest))
        copies = glob.glob(os.path.join(config, "**", "NativeMessagingHosts", "*.json"), recursive=True)
        check(len(copies) > 0, "the browsers' host manifests are written")
        for copy in copies:
            check((read_json(copy) or {}).get("path") == host, "%s names the installed host" % copy)

        # The start-at-login entry starts the installed program.
        settings = wd.invoke("get_settings").get("value")
        check(isinstance(settings, dict), "the settings: %s" % settings)
        settings["startWithWindows"] = True
        reply = wd.invoke("set_settings", {"settings": settings})
        check(reply.get("ok") is True, "start at login set: %s" % reply)
        autostart = os.path.join(config, "autostart", "ondrix.desktop")
        try:
            with open(autostart, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        check('Exec="%s" --minimized' % program in lines, "the autostart entry starts %s: %s" % (program, lines))


def main():
    cmake, build, driver_bin, version, svg, _desktop_id = sys.argv[1:7]
    with tempfile.TemporaryDirectory(prefix="ondrix-install-") as top:
        prefix = os.path.join(top, "prefix")
        # A group-writable umask, common for users: the folders' modes come from the
        # install rules, not from it.
        previous = os.umask(0o002)
        try:
            done = subprocess.run([cmake, "--install", build, "--prefix", prefix], timeout=240)
        finally:
            os.umask(previous)
        check(done.returncode == 0, "cmake --install succeeds")
        if done.returncode != 0:
            return finish()
        check_files(prefix, svg)
        keys = check_entry_and_metadata(prefix, version)
        check_icon_lookup(prefix, keys.get("Icon", ""))
        # One tray watcher and notification server on the bus for both starts.
        log = os.path.join(top, "notifications.log")
        server = start_notification_server(log)
        watcher = Watcher()
        try:
            for with_extension in (False, True):
                try:
                    check_program(driver_bin, prefix, keys, with_extension, watcher, log)
                except AssertionError as e:
                    check(False, str(e))
        finally:
            watcher.stop()
            end_process_group(server)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
