#!/usr/bin/env python3
"""The page of the real ondrix-desktop, driven through WebKitWebDriver.

Usage: webdriver_page_test.py <WebKitWebDriver> <ondrix-desktop> <case> [artifacts folder]
  list      a stored list and settings shown in French, then in English and Arabic
            after the language is saved (in Arabic a long Latin name keeps its start,
            the ellipsis at its end); screenshots of the main window, the add dialog and
            the progress view, light and dark
  download  a new user adds a download from the toolbar's dialog from a local nginx
            whose rate is limited, pauses and resumes it from the toolbar; the progress
            view of a running download
Run under a virtual display and a private bus; every server listens on 127.0.0.1.
"""
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_support import (check, finish, free_port, png_pixels, program_session,  # noqa: E402
                               start_nginx, stored_item)

MIB = 1024 * 1024
PAGE = "ondrix://localhost/index.html"

# The rows of the list, read by their ids: file name, size and status cells as shown.
ROWS = ("Array.from(document.querySelectorAll('.rows .row')).map(r => ({"
        "  id: Number(r.dataset.id),"
        "  name: r.querySelector('.filename .name').textContent,"
        "  size: r.querySelector('.cell.size').textContent.trim(),"
        "  status: r.querySelector('.status-text').textContent.trim()}))")


def spaces(text):
    # Number formats put narrow or no-break spaces before units and percent signs.
    return re.sub(r"[\u00a0\u202f]", " ", text)


FIXTURE = [
    stored_item(1, "rapport-annuel.pdf", "completed", 1572864, 1572864, path="/tmp/rapport-annuel.pdf"),
    stored_item(2, "film.mkv", "paused", 2147483648, 536870912),
    stored_item(3, "archive.zip", "error", None, 0, error="Connexion refusée"),
    stored_item(4, "musique.mp3", "queued", 4096, 0),
    # Longer than its column at the window's size: shown cut.
    stored_item(5, "debian-12.5.0-amd64-netinst-with-a-long-tail-of-words.iso", "queued", 4096, 0),
]

# What each row shows, per language: size cell and status cell (a failed row shows its
# stored reason in every language).
EXPECTED = {
    "fr": {1: ("1,50 Mo", "Terminé"), 2: ("2,00 Go", "En pause (25,0 %)"), 3: ("", "Connexion refusée"),
           4: ("4,00 Ko", "En file"), 5: ("4,00 Ko", "En file")},
    "en": {1: ("1.50 MB", "Completed"), 2: ("2.00 GB", "Paused (25.0%)"), 3: ("", "Connexion refusée"),
           4: ("4.00 KB", "Queued"), 5: ("4.00 KB", "Queued")},
}
COUNT = {"fr": "5 téléchargements", "en": "5 downloads"}


def rows_shown(wd, language):
    """Waits until the list is drawn in `language`, then compares every row."""
    first_status = EXPECTED[language][1][1]
    wd.wait_for("document.documentElement.lang === arguments[0] && "
                "Array.from(document.querySelectorAll('.status-text')).some(e => e.textContent.trim() === arguments[1])",
                "the list in " + language, 20000, language, first_status)
    rows = {r["id"]: r for r in wd.script("return " + ROWS)}
    check(sorted(rows) == [1, 2, 3, 4, 5], "%s: the stored rows: %s" % (language, rows))
    for id, (size, status) in EXPECTED[language].items():
        row = rows.get(id, {})
        check(row.get("name") == FIXTURE[id - 1]["filename"], "%s: row %d name: %s" % (language, id, row))
        check(spaces(row.get("size", "")) == size, "%s: row %d size: %s" % (language, id, row))
        check(spaces(row.get("status", "")) == status, "%s: row %d status: %s" % (language, id, row))
    bar = wd.script("return document.querySelector('.statusbar').textContent")
    check(COUNT[language] in spaces(bar), "%s: status bar: %s" % (language, bar))


def save_language(wd, language):
    """What the options dialog's Save does: the stored settings with another language."""
    settings = wd.invoke("get_settings")
    check(settings.get("ok") is True, "get_settings: %s" % settings)
    changed = dict(settings["value"], language=language)
    reply = wd.invoke("set_settings", {"settings": changed})
    check(reply.get("ok") is True and reply["value"]["language"] == language, "set_settings: %s" % reply)


def screenshots(wd, artifacts, tag):
    """Main window, add dialog and the progress view of the paused download."""
    wd.screenshot(artifacts, "webkit-main-" + tag)
    wd.click('[data-tb="add"]')
    wd.wait_for("document.querySelector('#add-url') === document.activeElement", "the add dialog")
    # The stored folder, as the core gives it for a new download.
    folder = wd.wait_for("document.querySelector('#add-dir').value", "the default folder")
    check(folder == "/tmp", "the add dialog's folder is the stored one: %r" % folder)
    wd.screenshot(artifacts, "webkit-add-" + tag)
    wd.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    wd.wait_for("!document.querySelector('#add-url')", "the add dialog closed")
    wd.navigate(PAGE + "?progress=2")
    wd.wait_for("document.querySelector('.progress-view .filename')", "the progress view")
    wd.screenshot(artifacts, "webkit-progress-" + tag)
    wd.navigate(PAGE)
    wd.wait_for("document.querySelector('.rows .row')", "the main window again")


# The long Latin name's cell as drawn: its box, where its first three characters lie (a
# Range over the text), and the text's width against the box's.
NAME_CUT = ("const el = document.querySelector('.row[data-id=\"5\"] .filename .name');"
            "const text = el.firstChild;"
            "const r = document.createRange(); r.setStart(text, 0); r.setEnd(text, 3);"
            "const head = r.getBoundingClientRect(), box = el.getBoundingClientRect();"
            "return {box: {left: box.left, right: box.right, top: box.top, bottom: box.bottom},"
            "  head: {left: head.left, right: head.right}, scroll: el.scrollWidth, client: el.clientWidth,"
            "  ratio: window.devicePixelRatio};")


def name_box_pixels(wd, box, ratio, overflow):
    """The pixels of the name's box as painted with `text-overflow: <overflow>`."""
    wd.script("document.querySelector('.row[data-id=\"5\"] .filename .name').style.textOverflow = arguments[0]",
              overflow)
    _, _, rows = png_pixels(wd.snapshot(), math.ceil(box["bottom"] * ratio))
    left, right = math.floor(box["left"] * ratio), math.ceil(box["right"] * ratio)
    return [row[left:right] for row in rows[math.floor(box["top"] * ratio):]]


def latin_name_in_arabic(wd):
    """In a right-to-left list a left-to-right name shows its beginning, cut at its end."""
    wd.wait_for("document.documentElement.lang === 'ar' && document.querySelector("
                "'.row[data-id=\"5\"] .status-text').textContent.trim() !== 'Queued'", "the list in Arabic")
    cut = wd.script(NAME_CUT)
    box, head, ratio = cut["box"], cut["head"], cut["ratio"]
    check(cut["scroll"] > cut["client"], "the long name is cut at this size: %s" % cut)
    check(box["left"] - 0.5 <= head["left"] < head["right"] <= box["right"] + 0.5,
          "the name's first characters lie inside its box: %s" % cut)
    # WebKit lays the text out from its start either way; where the ellipsis is painted
    # shows which end is cut: the columns that differ from the same text clipped.
    try:
        ellipsis = name_box_pixels(wd, box, ratio, "ellipsis")
        clipped = name_box_pixels(wd, box, ratio, "clip")
    finally:
        wd.script("document.querySelector('.row[data-id=\"5\"] .filename .name').style.textOverflow = ''")
    check(wd.script(NAME_CUT)["box"] == box, "the name's box held still while painted: %s" % cut)
    changed = sorted({x for a, b in zip(ellipsis, clipped) for x, (p, q) in enumerate(zip(a, b)) if p != q})
    width = len(ellipsis[0]) if ellipsis else 0
    start = (head["right"] - box["left"]) * ratio
    check(changed, "an ellipsis is drawn over the cut name: %s" % cut)
    check(changed and changed[0] >= max(start, width / 2),
          "the ellipsis is at the name's end (the right), its first characters uncovered: columns %s of %d, "
          "first characters up to %.0f; %s" % (changed[:1] + changed[-1:], width, start, cut))


def case_list(driver_bin, program, artifacts):
    folder_files = {"xdg_config_home/ondrix/downloads.json": json.dumps(FIXTURE),
                    "xdg_config_home/ondrix/settings.json": json.dumps(
                        {"language": "fr", "setupDone": True, "downloadDir": "/tmp"})}
    with program_session(driver_bin, program, files=folder_files) as (wd, _):
        rows_shown(wd, "fr")
        # The error's text comes from the core as it was stored, shown in the row itself.
        reason = wd.script("return document.querySelector('.row[data-id=\"3\"] .status-text').textContent")
        check(reason == "Connexion refusée", "error row reason: %r" % reason)
        save_language(wd, "en")
        rows_shown(wd, "en")
        check(wd.script("return document.documentElement.dir") == "ltr", "English is left to right")
        screenshots(wd, artifacts, "en-light")
        save_language(wd, "ar")
        wd.wait_for("document.documentElement.dir === 'rtl'", "the Arabic page")
        latin_name_in_arabic(wd)
        screenshots(wd, artifacts, "ar-light")
    folder_files["xdg_config_home/ondrix/settings.json"] = json.dumps(
        {"language": "en", "setupDone": True, "downloadDir": "/tmp"})
    with program_session(driver_bin, program, files=folder_files, GTK_THEME="Adwaita:dark") as (wd, _):
        rows_shown(wd, "en")
        screenshots(wd, artifacts, "en-dark")
        save_language(wd, "ar")
        wd.wait_for("document.documentElement.dir === 'rtl'", "the Arabic page")
        screenshots(wd, artifacts, "ar-dark")


def serve(work, root, ports):
    # Per connection: the first server lets a pause land mid-way (6 MiB over up to eight
    # connections take about 12 s, room for the clicks on a busy machine), the second
    # keeps its download running while its progress view is looked at.
    return start_nginx(work, f"""
  server {{ listen 127.0.0.1:{ports[0]}; root {root}; limit_rate 64k; }}
  server {{ listen 127.0.0.1:{ports[1]}; root {root}; limit_rate 16k; }}""", ports)


# Every distinct text the row of a file name shows, recorded by the page as it changes.
WATCH = ("window.__seen = []; setInterval(() => {"
         "  const row = Array.from(document.querySelectorAll('.rows .row'))"
         "    .find(r => r.querySelector('.filename .name').textContent === arguments[0]);"
         "  const text = row && row.querySelector('.status-text').textContent.trim();"
         "  if (text && window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);"
         "}, 5);")


def add_from_toolbar(wd, address):
    wd.click('[data-tb="add"]')
    wd.wait_for("document.querySelector('#add-url') === document.activeElement", "the add dialog")
    wd.type("#add-url", address)
    # The default folder arrives from the core after the dialog's refresh.
    wd.wait_for("document.querySelector('#add-dir').value", "the default folder")
    wd.click('[data-action="start"]')
    wd.wait_for("!document.querySelector('#add-url')", "the add dialog closed")


def row_id(wd, name):
    return wd.wait_for("(Array.from(document.querySelectorAll('.rows .row'))"
                       ".find(r => r.querySelector('.filename .name').textContent === arguments[0]) || {}).dataset"
                       "?.id", "the row of " + name, 20000, name)


def case_download(driver_bin, program):
    import tempfile
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-nginx-") as work:
        served = os.path.join(work, "files")
        os.makedirs(served)
        payload = os.urandom(6 * MIB)
        with open(os.path.join(served, "payload.bin"), "wb") as f:
            f.write(payload)
        with open(os.path.join(served, "slow.bin"), "wb") as f:
            f.write(os.urandom(8 * MIB))
        ports = (free_port(), free_port())
        nginx = serve(work, served, ports)
        try:
            # A new user: no settings, an empty Downloads folder.
            with program_session(driver_bin, program, files={"home/Downloads/.keep": ""}) as (wd, root):
                wd.wait_for("document.querySelector('[data-tb=\"add\"]') && document.querySelector('.statusbar')",
                            "the main window")
                # A new user first meets the welcome dialog: the Downloads folder, no sub-folders.
                wd.wait_for("document.querySelector('[data-action=\"start\"]:not([disabled])')", "the welcome dialog")
                wd.click('[data-key="categories"]')
                wd.click('[data-action="start"]')
                wd.wait_for("!document.querySelector('[data-action=\"start\"]')", "the welcome dialog to go")
                wd.script(WATCH, "payload.bin")
                add_from_toolbar(wd, "http://127.0.0.1:%d/payload.bin" % ports[0])
                id = row_id(wd, "payload.bin")
                try:
                    wd.wait_for("window.__seen.some(t => /^[0-9.]+%$/.test(t) && parseFloat(t) > 0)",
                                "a percentage while downloading")
                except AssertionError:
                    print("row texts: %s, list: %s" % (wd.script("return window.__seen"), wd.invoke("list")), file=sys.stderr)
                    raise

                # Pause from the toolbar on the selected row; the row follows the core.
                wd.click('.rows .row[data-id="%s"]' % id)
                wd.click('[data-tb="stop"]')
                try:
                    paused = wd.wait_for("window.__seen.find(t => t.startsWith('Paused ('))", "the paused row")
                except AssertionError:
                    print("row texts: %s" % wd.script("return window.__seen"), file=sys.stderr)
                    raise
                at = wd.invoke("list")["value"]
                mine = [i for i in at if str(i["id"]) == str(id)][0]
                check(mine["status"] == "paused" and 0 < mine["downloaded"] < len(payload),
                      "paused part way: %s" % {k: mine[k] for k in ("status", "downloaded")})
                check(wd.script("return document.querySelector('[data-tb=\"resume\"]').disabled") is False,
                      "Resume is offered for the paused row")
                wd.click('[data-tb="resume"]')
                wd.wait_for("window.__seen[window.__seen.length - 1] === 'Completed'", "the completed row", 60000)
                seen = wd.script("return window.__seen")
                print("row texts: %s" % seen)
                # Connecting… until the size is known (nginx gives it with the first
                # answer, so the row may start at 0.00%), then rising percentages, the
                # pause at the reached one, rising again from there, and the end.
                at = seen.index(paused)
                before, after = seen[:at], seen[at + 1:-1]
                if before and before[0] == "Connecting…":
                    before = before[1:]
                pct = lambda texts: [float(t[:-1]) for t in texts if re.fullmatch(r"[0-9]+\.[0-9]{2}%", t)]
                check(before and len(pct(before)) == len(before) and pct(before) == sorted(pct(before)),
                      "rising percentages before the pause: %s" % seen)
                stopped_at = float(re.search(r"\(([0-9.]+)%\)", paused).group(1))
                check(after and len(pct(after)) == len(after) and pct(after) == sorted(pct(after))
                      and pct(after)[0] >= stopped_at - 0.1, "rising again from the paused point: %s" % seen)
                found = [os.path.join(d, n) for d, _, names in os.walk(os.path.join(root, "home", "Downloads"))
                         for n in names if n == "payload.bin"]
                check(len(found) == 1, "one file in Downloads: %s" % found)
                if found:
                    with open(found[0], "rb") as f:
                        got = f.read()
                    check(hashlib.sha256(got).digest() == hashlib.sha256(payload).digest(),
                          "the file is the server's, byte for byte (%d of %d bytes)" % (len(got), len(payload)))

                # The progress view of a download that is still running.
                add_from_toolbar(wd, "http://127.0.0.1:%d/slow.bin" % ports[1])
                slow = row_id(wd, "slow.bin")
                wd.navigate(PAGE + "?progress=%s" % slow)
                view = wd.wait_for("document.querySelector('.progress-view .filename') && "
                                   "/%/.test(document.querySelector('.progress-view .percent').textContent) && {"
                                   "  id: document.querySelector('.progress-view').dataset.download,"
                                   "  name: document.querySelector('.progress-view .filename').textContent,"
                                   "  url: document.querySelector('.progress-view .url').textContent,"
                                   "  percent: document.querySelector('.progress-view .percent').textContent,"
                                   "  sizes: document.querySelector('.progress-view .sizes').textContent}", "the progress view of the running download")
                check(view["id"] == str(slow) and view["name"] == "slow.bin"
                      and view["url"] == "http://127.0.0.1:%d/slow.bin" % ports[1], "progress view item: %s" % view)
                check("8.00 MB" in spaces(view["sizes"]), "progress view sizes: %s" % view)
                # The view names its window after the download: "<percent> slow.bin".
                deadline = time.monotonic() + 20
                titles = []
                while time.monotonic() < deadline:
                    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
                    titles = re.findall(r'"([0-9]+ ?% slow\.bin)"', spaces(tree))
                    if titles:
                        break
                    time.sleep(0.1)  # bounded by the deadline
                check(titles, "progress window titled after the download")
                # It follows the core's events: the percentage moves on.
                wd.wait_for("document.querySelector('.progress-view .percent').textContent !== arguments[0]",
                            "the progress view following the download", 20000, view["percent"])
        finally:
            nginx.terminate()
            nginx.wait(timeout=30)


def main():
    driver_bin, program, case = sys.argv[1:4]
    artifacts = sys.argv[4] if len(sys.argv) > 4 else ""
    if case == "list":
        case_list(driver_bin, program, artifacts)
    elif case == "download":
        if not shutil.which("nginx", path="/usr/sbin:" + os.environ.get("PATH", "")):
            raise AssertionError("nginx is needed")
        case_download(driver_bin, program)
    else:
        raise AssertionError("unknown case " + case)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
