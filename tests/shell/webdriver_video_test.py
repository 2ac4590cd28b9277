#!/usr/bin/env python3
"""The video dialog of the real ondrix-desktop, driven through WebKitWebDriver.

Usage: webdriver_video_test.py <WebKitWebDriver> <ondrix-desktop>
A user types a video page's address into the add dialog and asks for its video. The
extractor is a fake in the program's tools folder that describes the page with a
picture-only and a sound-only stream, both served by a local nginx; the user picks the
separate picture and sound choice, Download adds it, and one merged file with both
streams lands in the download folder under the page's title.
Run under a virtual display and a private bus; every server listens on 127.0.0.1.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_support import check, finish, free_port, program_session, start_nginx  # noqa: E402

TITLE = "Loopback clip"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120)


def make_media(folder):
    """Three seconds of picture without sound, and of sound without picture."""
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x96:rate=10", "-t", "3", "-c:v", "libx264", "-preset",
           "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-an", os.path.join(folder, "picture.mp4"))
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "3", "-c:a", "aac", "-b:a", "32k",
           "-vn", os.path.join(folder, "sound.m4a"))


def streams(path):
    """(codec type, packets read) of each stream, as ffprobe reads the file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets", "-of", "json", path],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        return []
    return [(s.get("codec_type"), int(s.get("nb_read_packets", -1))) for s in json.loads(out.stdout)["streams"]]


def fake_extractor(path, log, page):
    """A program that logs its arguments and prints the page's description."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/python3\nimport json, sys\n"
                "with open(%r, 'a') as log:\n"
                "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                "sys.stdout.write(%r)\n" % (log, json.dumps(page)))
    os.chmod(path, 0o755)  # new, so not due for its weekly update


def case_split(driver_bin, program):
    with tempfile.TemporaryDirectory(prefix="ondrix-wd-video-") as work:
        served = os.path.join(work, "files")
        os.makedirs(served)
        make_media(served)
        port = free_port()
        nginx = start_nginx(work, "  server { listen 127.0.0.1:%d; root %s; }" % (port, served), [port])
        base = "http://127.0.0.1:%d" % port
        page_url = base + "/watch?v=clip"
        page = {"title": TITLE, "formats": [
            {"format_id": "140", "url": base + "/sound.m4a", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2",
             "protocol": "http", "abr": 32},
            {"format_id": "160", "url": base + "/picture.mp4", "ext": "mp4", "vcodec": "avc1.64000b",
             "acodec": "none", "protocol": "http", "height": 96}]}
        try:
            with tempfile.TemporaryDirectory(prefix="ondrix-wd-dl-") as downloads:
                settings = {"language": "en", "setupDone": True, "downloadDir": downloads, "categoryFolders": False}
                files = {"xdg_config_home/ondrix/settings.json": json.dumps(settings)}
                # No test may fetch the real extractor: its release folder is a closed port.
                with program_session(driver_bin, program, files=files,
                                     ONDRIX_YTDLP_RELEASE_URL="http://127.0.0.1:9/extractor") as (wd, root):
                    calls = os.path.join(root, "extractor-calls.log")
                    fake_extractor(os.path.join(root, "xdg_data_home", "ondrix", "tools", "yt-dlp"), calls, page)
                    wd.wait_for("document.querySelector('[data-tb=\"add\"]') && document.querySelector('.statusbar')",
                                "the main window")
                    wd.click('[data-tb="add"]')
                    wd.wait_for("document.querySelector('#add-url') === document.activeElement", "the add dialog")
                    wd.type("#add-url", page_url)
                    wd.wait_for("document.querySelector('.link.find')", "the offer to find the page's video")
                    wd.click(".link.find")
                    try:
                        wd.wait_for("document.querySelector('[data-phase=\"ready\"]')", "the page's choices", 60000)
                    except AssertionError:
                        print("dialog: %s" % wd.script("return document.body.innerText"), file=sys.stderr)
                        raise
                    choices = wd.script("return Array.from(document.querySelectorAll('input[name=\"video-choice\"]'))"
                                        ".map(i => ({id: i.value, disabled: i.disabled,"
                                        "  label: i.closest('.choice').querySelector('.label').textContent}))")
                    check(sorted(c["id"] for c in choices) == ["140", "160"], "the fake's two choices: %s" % choices)
                    check(all(not c["disabled"] for c in choices), "both choices can be taken: %s" % choices)
                    check(wd.script("return document.querySelector('.video-title').textContent") == TITLE,
                          "the page's title is shown")
                    name = wd.script("return document.querySelector('#video-name').value")
                    check(name == TITLE, "the file name is the title: %r" % name)
                    wd.click('input[name="video-choice"][value="160"]')
                    check(wd.script("return document.querySelector('input[value=\"160\"]').checked") is True,
                          "the separate picture and sound choice is taken")
                    wd.click('[data-action="download"]')
                    wd.wait_for("!document.querySelector('[data-phase=\"ready\"]')", "the video dialog closed")

                    merged = TITLE + ".mp4"
                    try:
                        status = wd.wait_for(
                            "(Array.from(document.querySelectorAll('.rows .row')).map(r => r.querySelector('.status-text')"
                            "  .textContent.trim()).find(t => t === 'Completed' || t === 'Error'))",
                            "the download's end", 60000)
                    except AssertionError:
                        print("list: %s" % wd.invoke("list"), file=sys.stderr)
                        raise
                    check(status == "Completed", "the download completed: %s" % wd.invoke("list"))
                    listed = [i for i in wd.invoke("list")["value"] if i["filename"] == merged]
                    check(len(listed) == 1 and listed[0]["kind"] == "split" and listed[0]["status"] == "completed"
                          and listed[0]["path"] == os.path.join(downloads, merged), "the list's item: %s" % listed)
                    landed = sorted(os.listdir(downloads))
                    check(landed == [merged], "one merged file in the download folder: %s" % landed)
                    if merged in landed:
                        got = streams(os.path.join(downloads, merged))
                        want = streams(os.path.join(served, "picture.mp4")) + streams(os.path.join(served, "sound.m4a"))
                        check(len(want) == 2 and got == want, "both streams, whole: %s (inputs %s)" % (got, want))
                    with open(calls, encoding="utf-8") as f:
                        runs = [json.loads(line) for line in f]
                    check(len(runs) == 1 and runs[0][:2] == ["-J", "--no-playlist"] and runs[0][-2:] == ["--", page_url],
                          "one extractor run for the page: %s" % runs)
        finally:
            nginx.terminate()
            nginx.wait(timeout=30)


def main():
    driver_bin, program = sys.argv[1:3]
    case_split(driver_bin, program)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
