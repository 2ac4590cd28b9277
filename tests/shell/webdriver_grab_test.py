#!/usr/bin/env python3
"""The site grabber and the link basket in the real ondrix-desktop, through WebKitWebDriver.

Usage: webdriver_grab_test.py <WebKitWebDriver> <ondrix-desktop> <case>
  grab    a new user opens the grabber from the toolbar, saves a local nginx site in
          source mode, sees the counts and opens the folder
  basket  links added over the per-user socket, as the browser extension adds them, show
          in the basket view, which sends them to the download list
Run under a virtual display and a private bus; every server listens on 127.0.0.1.
"""
import json
import os
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_support import check, finish, free_port, program_session, start_nginx, unix_line  # noqa: E402

SITE = {
    "index.html": '<html><head><link rel="stylesheet" href="/css/site.css"></head>'
                  '<body><a href="/docs/a.html">A</a> <a href="/docs/b.html">B</a></body></html>',
    "docs/a.html": '<html><head><script src="/js/app.js"></script></head><body>A</body></html>',
    "docs/b.html": "<html><body>B <a href=\"/docs/a.html\">A again</a></body></html>",
    "css/site.css": "body { color: black; }",
    "js/app.js": "console.log(1);",
    "clip.bin": "0123456789" * 1000,
}


def start_site(work, root, port):
    """nginx serving `root`, with the content types the grabber tells pages and assets by."""
    servers = ("  types { text/html html; text/css css; application/javascript js; }\n"
               "  server { listen 127.0.0.1:%d; root %s; }" % (port, root))
    return start_nginx(work, servers, [port])


def fake_opener(folder):
    """An xdg-open that writes its arguments to a file beside itself."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "xdg-open")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s/opened"\n' % folder)
    os.chmod(path, stat.S_IRWXU)
    return os.path.join(folder, "opened")


def case_grab(wd, root, port, opened):
    wd.click('[data-tb="grab"]')
    wd.wait_for("document.querySelector('#grab-url')", "the grabber dialog")
    wd.click('[data-mode="source"]')
    sites = os.path.join(root, "home", "Downloads", "Sites")
    wd.wait_for("document.querySelector('#grab-dir') && document.querySelector('#grab-dir').value === arguments[0]",
                "the default folder", 20000, sites)
    wd.type("#grab-url", "http://127.0.0.1:%d/" % port)
    wd.click('[data-grab="run"]')
    saved = wd.wait_for("document.querySelector('[data-grab=\"saved\"]') && "
                        "document.querySelector('[data-grab=\"saved\"]').textContent", "the saved counts", 60000)
    check("3 pages and 2 CSS / JS files saved." in saved, "the counts: %s" % saved)
    folder = os.path.join(sites, "127.0.0.1_%d" % port)
    tree = sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)
    check(tree == ["css/site.css", "docs/a.html", "docs/b.html", "index.html", "js/app.js"], "the saved tree: %s" % tree)
    for relative in ("css/site.css", "docs/b.html"):
        with open(os.path.join(folder, relative)) as f:
            check(f.read() == SITE[relative], "%s saved as served" % relative)
    wd.click('[data-grab="open"]')
    deadline = time.monotonic() + 20
    while not os.path.exists(opened) and time.monotonic() < deadline:
        time.sleep(0.05)  # the opener runs detached; bounded by the deadline
    check(os.path.exists(opened) and open(opened).read().strip() == folder, "Open folder opened the site folder")


def socket_request(root, line):
    user = os.environ.get("USER") or os.environ.get("LOGNAME") or "default"
    return json.loads(unix_line(os.path.join(root, "xdg_runtime_dir", "ondrix-" + user), line))


def case_basket(wd, root, port, _opened):
    for name in ("Clip one", "Clip two"):
        reply = socket_request(root, {"type": "basket", "op": "add", "name": name, "pageTitle": "Show",
                                      "choice": {"url": "http://127.0.0.1:%d/clip.bin" % port, "kind": "file",
                                                 "ext": "bin", "label": "HD"}})
        check(reply.get("ok") is True and "config" in reply, "the add over the socket: %s" % reply)
    wd.wait_for("document.querySelector('[data-node=\"basket\"] .count')?.textContent === '2'", "the basket count")
    wd.click('[data-node="basket"]')
    names = wd.wait_for("Array.from(document.querySelectorAll('.basket .entry .name')).map(e => e.value)",
                        "the basket entries")
    check(names == ["Clip one", "Clip two"], "the entries: %s" % names)
    wd.click('[data-basket="send"]')
    note = wd.wait_for("document.querySelector('[data-basket=\"note\"]')?.textContent", "the sent note")
    check(note == "2 videos added to the queue.", "the note: %s" % note)
    check(wd.script("return document.querySelectorAll('.basket .entry').length") == 0, "the basket is empty")
    deadline = time.monotonic() + 60
    items = []
    while time.monotonic() < deadline:
        items = wd.invoke("list")["value"]
        if len(items) == 2 and all(i["status"] == "completed" for i in items):
            break
        time.sleep(0.1)  # bounded by the deadline
    check(sorted(i["filename"] for i in items) == ["Clip one.bin", "Clip two.bin"]
          and all(i["status"] == "completed" for i in items), "the two downloads: %s" % items)
    with open(os.path.join(root, "xdg_config_home", "ondrix", "basket.json")) as f:
        check(f.read() == "[]", "basket.json emptied")


def main():
    driver_bin, program, case = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-site-") as work:
        served = os.path.join(work, "site")
        for relative, text in SITE.items():
            os.makedirs(os.path.dirname(os.path.join(served, relative)), exist_ok=True)
            with open(os.path.join(served, relative), "w") as f:
                f.write(text)
        port = free_port()
        nginx = start_site(work, served, port)
        try:
            with tempfile.TemporaryDirectory(prefix="ondrix-wd-bin-") as bin_dir:
                opened = fake_opener(bin_dir)
                files = {"home/Downloads/.keep": ""}
                with program_session(driver_bin, program, files=files,
                                     PATH=bin_dir + ":" + os.environ.get("PATH", "")) as (wd, root):
                    wd.wait_for("document.querySelector('[data-tb=\"grab\"]') && document.querySelector('.statusbar')",
                                "the main window")
                    # A new user first meets the welcome dialog: its defaults kept.
                    wd.wait_for("document.querySelector('[data-action=\"start\"]:not([disabled])')",
                                "the welcome dialog")
                    wd.click('[data-action="start"]')
                    wd.wait_for("!document.querySelector('[data-action=\"start\"]')", "the welcome dialog to go")
                    if case == "grab":
                        case_grab(wd, root, port, opened)
                    elif case == "basket":
                        case_basket(wd, root, port, opened)
                    else:
                        raise AssertionError("unknown case " + case)
        finally:
            nginx.terminate()
            nginx.wait(timeout=30)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
