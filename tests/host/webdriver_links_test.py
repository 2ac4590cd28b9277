#!/usr/bin/env python3
"""The links of a page sent by the browser through ondrix-host open the links dialog in
the real ondrix-desktop, driven by WebKitWebDriver.

Usage: webdriver_links_test.py <WebKitWebDriver> <ondrix-desktop>
The host is the one the program declared to the browsers at its start; it gets one framed
"links" request on its standard input, as a browser sends it. The dialog's rows are read
in the window, and "Later" puts the checked links in the list with the page's headers.
Run under a virtual display and a private bus; nothing is fetched (the links point at a
closed loopback port and are not started).
"""
import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from webdriver_support import check, finish, program_session  # noqa: E402

PAGE = "http://127.0.0.1:9/downloads/index.html"
ORIGIN = "http://127.0.0.1:9"
LINKS = [
    {"url": ORIGIN + "/files/My%20Report.zip", "text": "The report"},
    {"url": "mailto:someone@example.org", "text": "Write to us"},
    {"url": ORIGIN + "/about.html", "text": "About"},
    {"url": ORIGIN + "/files/manual.pdf", "text": "Manual"},
]
USER_AGENT = "LinksTest/1.0"


def host_exchange(host, env, message):
    """One framed message to the host and its one framed reply; the host ends with its input."""
    body = json.dumps(message).encode()
    done = subprocess.run([host], input=struct.pack("<I", len(body)) + body, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    out = done.stdout
    check(done.returncode == 0, "the host exits 0: %s %s" % (done.returncode, done.stderr))
    if len(out) < 4:
        raise AssertionError("no reply frame from the host: %r %r" % (out, done.stderr))
    (length,) = struct.unpack("<I", out[:4])
    check(len(out) == 4 + length, "one reply frame: %d bytes for a length of %d" % (len(out), length))
    return json.loads(out[4:4 + length])


def main():
    driver_bin, program = sys.argv[1:3]
    with program_session(driver_bin, program, LANGUAGE="en", files={"home/Downloads/.keep": ""}) as (wd, root):
        wd.wait_for("document.querySelector('.statusbar')", "the main window")
        wd.wait_for("document.querySelector('[data-action=\"start\"]:not([disabled])')", "the welcome dialog")
        wd.click('[data-action="start"]')
        wd.wait_for("!document.querySelector('[data-action=\"start\"]')", "the welcome dialog to go")

        # The host the program declared for Chromium at its start, beside the program.
        manifest_path = os.path.join(root, "xdg_config_home", "chromium", "NativeMessagingHosts",
                                     "app.ondrix.host.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(manifest_path) and time.monotonic() < deadline:
            time.sleep(0.05)  # written at the end of the start; bounded by the deadline
        with open(manifest_path, encoding="utf-8") as f:
            host = json.load(f)["path"]
        check(host == os.path.join(os.path.dirname(os.path.realpath(program)), "ondrix-host"),
              "the declared host is beside the program: %s" % host)

        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME"):
            env[name] = os.path.join(root, name.lower())
        reply = host_exchange(host, env, {"type": "links", "pageUrl": PAGE, "userAgent": USER_AGENT,
                                          "cookies": {ORIGIN: "sid=7", "http://other.example": "no=1"},
                                          "links": LINKS})
        check(reply.get("ok") is True and "config" in reply, "the links reply: %s" % reply)

        rows = wd.wait_for(
            "document.querySelector('.link-rows li') && Array.from(document.querySelectorAll('.link-rows li'))"
            ".map(li => [li.querySelector('.name').textContent, li.querySelector('.text').textContent,"
            " li.querySelector('input[type=checkbox]').checked, li.getAttribute('title')])",
            "the rows of the links dialog")
        check(rows == [["My Report.zip", "The report", True, LINKS[0]["url"]],
                       ["about.html", "About", False, LINKS[2]["url"]],
                       ["manual.pdf", "Manual", True, LINKS[3]["url"]]],
              "the rows (the mail address left out by the program): %s" % rows)
        title = wd.script("return document.querySelector('[role=\"dialog\"] h2').textContent")
        check(title == "Links on the page (3)", "the dialog's title: %s" % title)
        page = wd.script("return document.querySelector('[role=\"dialog\"] .page')?.getAttribute('title')")
        check(page == PAGE, "the page line: %s" % page)
        label = wd.script("return document.querySelector('[data-action=\"download\"]').textContent")
        check(label == "Download (2)", "the download button: %s" % label)

        wd.wait_for("document.querySelector('[data-action=\"later\"]:not([disabled])')", "the Later button")
        wd.click('[data-action="later"]')
        wd.wait_for("!document.querySelector('.link-rows')", "the dialog to close")
        # The dialog closes once every add was answered.
        items = wd.invoke("list")["value"]
        check(sorted(i["url"] for i in items) == sorted([LINKS[0]["url"], LINKS[3]["url"]]),
              "the checked links are in the list: %s" % items)
        for item in items:
            headers = {name: value for name, value in item.get("headers") or []}
            check(headers == {"Cookie": "sid=7", "Referer": PAGE, "User-Agent": USER_AGENT},
                  "the page's headers of %s: %s" % (item.get("url"), item.get("headers")))
            check(item.get("status") == "queued", "%s waits in the queue: %s" % (item.get("url"), item.get("status")))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
