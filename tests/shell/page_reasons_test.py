#!/usr/bin/env python3
"""The reasons of failed downloads in the real ondrix-desktop, in Arabic and German, as its
list and its page show them: through a manual proxy that refuses (the proxy named, in the
language's sentence), and at an https address whose server speaks plain HTTP (the cause
said in the language, not the TLS library's text).

Usage: page_reasons_test.py <WebKitWebDriver> <ondrix-desktop>
Run under a virtual display and a private bus; every folder of the program is temporary.
Network traffic: loopback only (a closed port on 127.0.0.1 and an HTTP server of this
script on 127.0.0.1).
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_support import check, finish, free_port, program_session, wait_for  # noqa: E402

LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "locales")
# What the HTTP and TLS libraries would say in their own words.
LIBRARY_WORDS = ("Failed to connect", "Couldn't", "SSL", "OpenSSL", "error:", "wrong version")


class Plain(BaseHTTPRequestHandler):
    """An HTTP server: a TLS handshake sent to it gets its 400 in plain text."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def catalogue(language):
    with open(os.path.join(LOCALES, language + ".json"), encoding="utf-8") as f:
        return json.load(f)


def fill(text, **values):
    for name, value in values.items():
        text = text.replace("{%s}" % name, value)
    return text


def failed_item(wd, id):
    """The item once it has failed, or None."""
    for item in wd.invoke("list").get("value") or []:
        if item.get("id") == id and item.get("status") == "error":
            return item
    return None


def add(wd, url, folder):
    reply = wd.invoke("add", {"url": url, "dir": folder, "connections": 1, "headers": [], "filename": None,
                              "queue": False, "kind": "file"})
    check(reply.get("ok") is True and isinstance(reply.get("value"), int), "add %s: %s" % (url, reply))
    return reply.get("value")


def reason_shown(wd, id, language, want, what):
    """The item's stored reason and its row in the page read `want`, with no library text."""
    item = wait_for(lambda: failed_item(wd, id), "%s to fail (%s)" % (what, language), timeout=60)
    reason = item.get("error") or ""
    check(reason == want, "%s (%s): %r, want %r" % (what, language, reason, want))
    for word in LIBRARY_WORDS:
        check(word not in reason, "%s (%s): no library text %r in %r" % (what, language, word, reason))
    row = "document.querySelector('.row[data-id=\"%d\"]')?.textContent ?? ''" % id
    try:
        wd.wait_for("%s.includes(arguments[0])" % row, "the row of " + what, 20000, want)
    except AssertionError:
        check(False, "%s (%s): the row shows the reason: %r" % (what, language, wd.script("return " + row)))


def run(driver_bin, program, language, plain_port):
    t = catalogue(language)
    closed = free_port()  # nothing listens there: the proxy refuses
    proxy = {"mode": "manual", "kind": "http", "host": "127.0.0.1", "port": closed, "user": "", "bypass": ""}
    settings = {"setupDone": True, "language": language, "proxy": proxy}
    files = {"xdg_config_home/ondrix/settings.json": json.dumps(settings)}
    with program_session(driver_bin, program, LANGUAGE="en_US", LANG="C.UTF-8", files=files) as (wd, root):
        wd.wait_for("document.documentElement.lang === %r && document.querySelector('[data-tb=\"add\"]')"
                    % language, "the main window in " + language)
        folder = os.path.join(root, "downloads")
        os.makedirs(folder, exist_ok=True)

        id = add(wd, "http://127.0.0.1:%d/file.zip" % plain_port, folder)
        proxy_at = "127.0.0.1:%d" % closed
        want = fill(t["err.network"], e=fill(t["net.proxyRefused"], proxy=proxy_at))
        reason_shown(wd, id, language, want, "a refusing proxy")

        current = wd.invoke("get_settings")["value"]
        current["proxy"] = dict(current["proxy"], mode="none")
        check(wd.invoke("set_settings", {"settings": current}).get("ok") is True, "no proxy (%s)" % language)
        id = add(wd, "https://127.0.0.1:%d/file.zip" % plain_port, folder)
        peer = "127.0.0.1:%d" % plain_port
        cause = fill(t["net.why"], cause=t["net.tls"], why=t["net.tlsNotTls"])
        want = fill(t["err.network"], e=fill(t["net.peer"], e=cause, peer=peer))
        reason_shown(wd, id, language, want, "a plain HTTP server at an https address")


def main():
    driver_bin, program = sys.argv[1:3]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Plain)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for language in ("ar", "de"):
            run(driver_bin, program, language, server.server_address[1])
    finally:
        server.shutdown()
        server.server_close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
