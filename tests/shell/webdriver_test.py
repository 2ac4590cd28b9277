#!/usr/bin/env python3
"""Drives the real ondrix-desktop window through WebKitWebDriver on loopback.

Usage: webdriver_test.py <WebKitWebDriver> <ondrix-desktop> <app_config.cpp>
Run under a virtual display and a private bus. The program's user folders live in a
temporary folder; the driver and the program are always ended before exit.
"""
import os
import re
import sys
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_support import (check, driver, finish, program_session,  # noqa: E402
                               temporary_root, user_env)


def configured_version(config_source):
    with open(config_source, encoding="utf-8") as f:
        found = re.search(r'c\.version\s*=\s*"([^"]+)"', f.read())
    if not found:
        raise AssertionError("no version in " + config_source)
    return found.group(1)


def refused_without_switch(driver_bin, program):
    """A program started without the switch never hands its window to a driver: the
    session is refused or never made within a generous bound."""
    with temporary_root() as root:
        with driver(driver_bin, user_env(root, automation=False), root) as wd:
            try:
                status, reply = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": program, "args": []}}}}, timeout=20)
            except (TimeoutError, urllib.error.URLError, ConnectionError):
                return True
            if status == 200:
                wd.session = reply.get("value", {}).get("sessionId")
                print("session made without the switch: %s" % reply, file=sys.stderr)
                return False
            return True


def page_follows_desktop(driver_bin, program):
    """The page takes the user's languages and the dark preference from the desktop:
    LANGUAGE=pt_PT:de picks the pt-BR catalogue (the web view shows the page only its
    first language, so the shell puts first the first one a catalogue serves), and
    GTK_THEME=Adwaita:dark draws the dark palette."""
    with program_session(driver_bin, program, LANGUAGE="gd:pt_PT:de", GTK_THEME="Adwaita:dark") as (wd, _):
        value = wd.wait_for("document.querySelector('[data-tb=\"add\"]') && {"
                            "  lang: document.documentElement.lang, dir: document.documentElement.dir,"
                            "  add: document.querySelector('[data-tb=\"add\"]').textContent.trim(),"
                            "  background: getComputedStyle(document.documentElement).backgroundColor}",
                            "the toolbar")
        check(value.get("lang") == "pt-BR" and value.get("dir") == "ltr", "pt_PT gives the pt-BR page: %s" % value)
        check(value.get("add") == "Adicionar", "toolbar in Portuguese: %s" % value)
        check(value.get("background") == "rgb(32, 32, 32)", "dark palette: %s" % value)


def main():
    driver_bin, program, config_source = sys.argv[1:4]
    version = configured_version(config_source)
    with program_session(driver_bin, program) as (wd, _):
        s = "/session/" + wd.session
        # The page of the main window is the one served by the private scheme.
        status, reply = wd.call("GET", s + "/url")
        check(status == 200 and str(reply.get("value", "")).startswith("ondrix://localhost/"),
              "main window page address: %s" % reply)

        status, reply = wd.call("GET", s + "/title")
        check(status == 200 and reply.get("value") == "Ondrix", "document title: %s" % reply)

        # A shell operation answers through the page's command channel.
        reply = wd.invoke("plugin:app|version")
        check(reply == {"ok": True, "value": version}, "version through the page: %s" % reply)

        # A command the program does not know is refused, not answered as success.
        reply = wd.invoke("no_such_command") or {}
        check(reply.get("ok") is False and "no_such_command" in str(reply.get("error")),
              "unknown command refused: %s" % reply)

        # Sync scripts run in the real document as well.
        check(wd.script("return [document.title, location.protocol]") == ["Ondrix", "ondrix:"],
              "script in the page")
    check(refused_without_switch(driver_bin, program), "no automation session without the switch")
    page_follows_desktop(driver_bin, program)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
