#!/usr/bin/env python3
"""The real ondrix-desktop killed with SIGKILL at random instants while it saves its files,
then started again on the same user folders.

Usage: program_kills_test.py <WebKitWebDriver> <ondrix-desktop> <scenario>
Scenarios:
  list      downloads from a loopback nginx (held to a slow rate) are added in batches
            through the program's socket, each finish and status change saving
            downloads.json; the program is killed at a random instant and restarted.
  settings  the main page saves the settings again and again (set_settings through the
            page's own channel, driven over WebKitWebDriver); killed and restarted.
After each kill the file reads with a strict reader (UTF-8, no repeated key, nothing but
JSON) and holds at least what the last save seen before the kill held; the restarted
program reads it whole (no ".bad" copy; for the settings, the program's record equals
the file's). The seed of the instants is printed; ONDRIX_KILL_SEED picks another.
Run under a virtual display and a private bus; network traffic: 127.0.0.1 only.
"""
import json
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell"))
from webdriver_support import (check, driver, end_all, finish, free_port, start_nginx, start_program,  # noqa: E402
                               stop, temporary_root, unix_line, user_env)
from webdriver_support import wait_for as poll_until  # noqa: E402

USER = "ondrixtest"
DEFAULT_SEED = 23
START_S = 90  # a sanitizer build on a busy machine starts slowly


def seed():
    value = int(os.environ.get("ONDRIX_KILL_SEED", DEFAULT_SEED))
    print("kill seed %d (set ONDRIX_KILL_SEED to repeat another)" % value, flush=True)
    return value


def wait_for(predicate, what, timeout):
    return poll_until(predicate, what, timeout, step=0.02)  # a kill's aftermath is short


def strict_json(data):
    """The bytes as one JSON value, refused (ValueError) where the program's reader would
    refuse them: invalid UTF-8, a key given twice, NaN or Infinity, trailing text."""
    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise ValueError("a key given twice")
        return dict(items)

    def constant(name):
        raise ValueError("not JSON: " + name)

    return json.loads(data.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def base_settings(downloads):
    return {"setupDone": True, "autoUpdate": False, "language": "en", "downloadDir": downloads,
            "categoryFolders": False, "clipboardMonitor": False, "notifyOnComplete": False,
            "soundOnComplete": False, "closeToTray": False, "maxParallel": 8, "connections": 1,
            "antivirus": {"scan": False, "markInternet": False}}


def program_pids(root, program):
    """The live processes of `program` started with our folders in their environment."""
    marker, exe = root.encode(), os.path.realpath(program)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != exe:
                continue
            with open("/proc/%s/stat" % entry, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker not in f.read():
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


def request(env, message, timeout=20):
    """One line to the program's socket; its reply, or None while nobody answers."""
    try:
        reply = unix_line(os.path.join(env["XDG_RUNTIME_DIR"], "ondrix-" + USER), message, timeout)
        return json.loads(reply) if reply else None
    except OSError:
        return None


# ---- the list -----------------------------------------------------------------------

LIST_KILLS = 4
BATCH = 4
FILES = 16


def list_scenario(program):
    rng = random.Random(seed())
    with temporary_root() as root:
        env = user_env(root, automation=False, USER=USER, LANGUAGE="en")
        config = os.path.join(env["XDG_CONFIG_HOME"], "ondrix")
        downloads = os.path.join(root, "downloads")
        www = os.path.join(root, "www")
        for folder in (config, downloads, www):
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(base_settings(downloads), f)
        for i in range(FILES):
            with open(os.path.join(www, "f%d.bin" % i), "wb") as f:
                f.write(os.urandom(64 * 1024))
        port = free_port()
        nginx = start_nginx(root, "server { listen 127.0.0.1:%d; root %s; limit_rate 128k; }" % (port, www), [port])
        list_file = os.path.join(config, "downloads.json")
        bad_file = list_file + ".bad"
        added = set()  # every address ever sent in an addition
        seen = set()  # the addresses of the last save read
        counter = [0]
        proc = None
        try:
            def start(run):
                began = time.monotonic()
                log = open(os.path.join(root, "program-%d.log" % run), "wb")
                p = subprocess.Popen([program], env=env, stdout=log, stderr=log, start_new_session=True)
                log.close()
                wait_for(lambda: p.poll() is not None or request(env, {"type": "hello"}, timeout=5),
                         "the program's socket", START_S)
                if p.poll() is not None:
                    raise AssertionError("the program ended at its start: %s" % p.returncode)
                print("start %d: %.1f s to its socket" % (run, time.monotonic() - began), flush=True)
                return p

            def add_batch(run):
                urls = []
                for _ in range(BATCH):
                    counter[0] += 1
                    urls.append("http://127.0.0.1:%d/f%d.bin?run=%d&n=%d" % (port, counter[0] % FILES, run, counter[0]))
                added.update(urls)  # before the request: a save may land before its reply
                reply = request(env, {"type": "add", "items": [{"url": u} for u in urls], "queue": True})
                if not reply or reply.get("ok") is not True:
                    return None  # not answered: the program is gone
                return set(urls)

            def read_list(when):
                """The list on disk, checked; its addresses (None while there is none)."""
                data = read_bytes(list_file)
                if data is None:
                    check(not seen, "%s: the list is gone" % when)
                    return None
                try:
                    items = strict_json(data)
                except ValueError as e:
                    check(False, "%s: downloads.json does not read: %s" % (when, e))
                    return set(seen)
                check(isinstance(items, list), "%s: downloads.json is not a list" % when)
                if not isinstance(items, list):
                    return set(seen)
                ids = [item.get("id") for item in items]
                check(len(ids) == len(set(ids)), "%s: an id given twice" % when)
                urls = {item.get("url") for item in items}
                check(urls <= added, "%s: records never added: %s" % (when, sorted(urls - added)[:3]))
                lost = seen - urls
                check(not lost, "%s: %d records of an earlier save lost, e.g. %s" % (when, len(lost), sorted(lost)[:3]))
                for item in items:
                    if item.get("status") == "completed":
                        path = item.get("path") or os.path.join(item.get("dir", ""), item.get("filename", ""))
                        check(os.path.isfile(path), "%s: completed %s without its file" % (when, item.get("url")))
                return urls

            for run in range(LIST_KILLS):
                proc = start(run)
                check(not os.path.exists(bad_file), "run %d: the list did not read whole at the start" % run)
                instant = time.monotonic() + rng.uniform(0.15, 2.5)
                last_add = 0.0
                saves = 0
                while time.monotonic() < instant:
                    if time.monotonic() - last_add > 0.15:
                        if add_batch(run) is None:
                            break
                        last_add = time.monotonic()
                    urls = read_list("run %d" % run)
                    if urls is not None and urls != seen:
                        saves += 1
                        seen = urls
                    time.sleep(0.01)  # polling the file, bounded by the instant
                check(proc.poll() is None, "run %d: the program ended before its kill: %s" % (run, proc.returncode))
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=30)
                proc = None
                now = read_list("after kill %d" % run)
                if now is not None:
                    seen = now
                print("kill %d: %d saves seen, %d of %d addresses in the list" % (run, saves, len(seen), len(added)),
                      flush=True)

            # A last run that quits in order: it saves what it read and what it got.
            proc = start(LIST_KILLS)
            check(not os.path.exists(bad_file), "the last run: the list did not read whole at the start")
            last = add_batch(LIST_KILLS)
            check(last is not None, "the last run takes an addition")
            expected = seen | (last or set())
            wait_for(lambda: (read_list("the last run") or set()) >= expected, "the last additions saved", 60)
            proc.send_signal(signal.SIGTERM)
            check(proc.wait(timeout=60) == 0, "the last run quits cleanly")
            proc = None
            final = read_list("after the last run")
            check(final is not None and final >= expected, "the last list holds every address added")
            check(len(seen) > 0, "the kills happened while the list had records")
        finally:
            if proc is not None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            stop(nginx)
            end_all(root)


# ---- the settings -------------------------------------------------------------------

SETTINGS_KILLS = 4

# Saves the settings again and again from the page, each save a new counter in a text of
# a few KiB (its length varies, so that a torn file could not pass for a whole one).
SAVER = """
const [base, first] = arguments;
window.__saverRunning = true;
(async () => {
  for (let n = first; ; ++n) {
    const s = JSON.parse(JSON.stringify(base));
    s.antivirus.args = '%f --n=' + n + ' --pad=' + 'x'.repeat(2000 + (n * 7919) % 6000);
    await window.webkit.messageHandlers.ondrix.postMessage({cmd: 'set_settings', args: {settings: s}});
  }
})();
return true;
"""


def counter_of(record):
    text = record.get("antivirus", {}).get("args", "")
    if not text.startswith("%f --n="):
        return -1
    return int(text[len("%f --n="):].split(" ", 1)[0])


def settings_scenario(driver_bin, program):
    rng = random.Random(seed())
    with temporary_root() as root:
        env = user_env(root, USER=USER, LANGUAGE="en")
        config = os.path.join(env["XDG_CONFIG_HOME"], "ondrix")
        downloads = os.path.join(root, "downloads")
        os.makedirs(config, exist_ok=True)
        os.makedirs(downloads, exist_ok=True)
        settings_file = os.path.join(config, "settings.json")
        with open(settings_file, "w", encoding="utf-8") as f:
            json.dump(base_settings(downloads), f)
        seen = -1  # the counter of the last save read

        def read_settings(when):
            data = read_bytes(settings_file)
            check(data is not None, "%s: settings.json is gone" % when)
            if data is None:
                return None
            try:
                record = strict_json(data)
            except ValueError as e:
                check(False, "%s: settings.json does not read: %s" % (when, e))
                return None
            check(isinstance(record, dict), "%s: settings.json is not a record" % when)
            if not isinstance(record, dict):
                return None
            check(counter_of(record) >= seen, "%s: save %d read after save %d" % (when, counter_of(record), seen))
            return record

        for run in range(SETTINGS_KILLS + 1):
            began = time.monotonic()
            with driver(driver_bin, env, root) as wd:
                start_program(wd, program)
                wd.wait_for("document.querySelector('[data-tb=\"add\"]')", "the main page", START_S * 1000)
                print("start %d: %.1f s to the main page" % (run, time.monotonic() - began), flush=True)
                # The restarted program holds exactly what the kill left on disk.
                on_disk = read_settings("start %d" % run)
                held = wd.invoke("get_settings").get("value")
                # (The first start reads the few keys written above.)
                check(run == 0 or (on_disk is not None and held == on_disk),
                      "start %d: the program holds save %s, the file save %s" %
                      (run, counter_of(held or {}), counter_of(on_disk or {})))
                if run == SETTINGS_KILLS:
                    break
                pids = program_pids(root, program)
                check(len(pids) == 1, "run %d: one program process, not %s" % (run, pids))
                wd.script(SAVER, held, max(seen, 0) + 1)
                first = wait_for(lambda: counter_of(read_settings("run %d" % run) or {}) > seen,
                                 "the first save of run %d" % run, 30)
                instant = time.monotonic() + rng.uniform(0.0, 0.8)
                saves = 0
                while time.monotonic() < instant:
                    record = read_settings("run %d" % run)
                    if record is not None and counter_of(record) != seen:
                        saves += 1
                        seen = counter_of(record)
                    time.sleep(0.005)  # polling the file, bounded by the instant
                check(bool(first), "run %d saved" % run)
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                wd.session = None  # gone with the program: nothing to delete
                wait_for(lambda: not program_pids(root, program), "the killed program to end", 30)
                record = read_settings("after kill %d" % run)
                if record is not None:
                    seen = counter_of(record)
                check(not os.path.exists(settings_file + ".bad"), "after kill %d: a .bad copy" % run)
                print("kill %d: %d saves seen, the file holds save %d" % (run, saves, seen), flush=True)
        check(seen > 0, "the kills happened during saves")
        check(not os.path.exists(settings_file + ".bad"), "no settings file was set aside")
        end_all(root)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    driver_bin, program, scenario = sys.argv[1:]
    if scenario == "list":
        list_scenario(program)
    elif scenario == "settings":
        settings_scenario(driver_bin, program)
    else:
        print("unknown scenario " + scenario, file=sys.stderr)
        return 2
    return finish()


if __name__ == "__main__":
    sys.exit(main())
