#!/usr/bin/env python3
"""Memory of ondrix-desktop under a flood of its socket.

Starts the real program (its own configuration, data and runtime folders in a temporary
folder, so the user's socket is untouched), waits for its socket, lets it settle and reads
its resident set (idle). Then 500 clients connect at once: half send a partial line and
stall, some send a 2 MiB line, the rest a "show" request. The resident set is sampled
every 5 ms until every valid client is answered, every stalled client dropped by the
server's line time limit and every long line refused; then one more "show" must be
answered. Prints idle and peak resident (MiB), their ratio, the counts and the load
average. Needs a display and a session bus:

  xvfb-run -a dbus-run-session -- bench/ipc_flood_bench.py --program build/release/apps/desktop/ondrix-desktop
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 500
LONG_EVERY = 25          # every 25th odd client sends a 2 MiB line (10 of 500)
LONG_LINE = b'{"type":"cli","filename":"' + b"n" * (2 * 1024 * 1024) + b'"}\n'
SHOW = b'{"type":"show"}\n'
LIMIT_S = 60


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def flood(path):
    kinds = []
    socks = []
    for i in range(CLIENTS):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(LIMIT_S)
        s.connect(path)
        socks.append(s)
        kinds.append("stall" if i % 2 == 0 else "long" if i % LONG_EVERY == 1 else "show")
    senders = []
    for s, kind in zip(socks, kinds):
        if kind == "stall":
            s.sendall(b'{"type":"sh')
        elif kind == "show":
            s.sendall(SHOW)
        else:
            def send_long(sock=s):
                try:
                    sock.sendall(LONG_LINE)
                except OSError:
                    pass  # the server refuses the rest of the line
            t = threading.Thread(target=send_long)
            t.start()
            senders.append(t)
    counts = {"answered": 0, "refused": 0, "dropped": 0}
    for s, kind in zip(socks, kinds):
        reply = read_line(s)
        if kind == "show" and reply.startswith(b"{") and b'"ok":true' in reply:
            counts["answered"] += 1
        elif kind == "long" and b'"ok":false' in reply or (kind == "long" and reply == b""):
            counts["refused"] += 1
        elif kind == "stall" and reply == b"":
            counts["dropped"] += 1
    for t in senders:
        t.join()
    for s in socks:
        s.close()
    counts["expected"] = {k: kinds.count(k) for k in ("show", "long", "stall")}
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="ondrix-desktop (a Release build)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds before the idle figure")
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ondrix-flood-") as work:
        for d in ("config/ondrix", "data", "run", "Downloads"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        os.chmod(os.path.join(work, "run"), 0o700)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_DATA_HOME=os.path.join(work, "data"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                   HOME=work, LANGUAGE="en")
        user = os.environ.get("USER") or os.environ.get("LOGNAME") or "default"
        path = os.path.join(work, "run", "ondrix-" + user)
        log = open(os.path.join(work, "program.log"), "wb")
        program = subprocess.Popen([a.program, "--minimized"], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + LIMIT_S
            while not os.path.exists(path):
                if program.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the program did not open its socket")
                time.sleep(0.05)
            time.sleep(a.settle)
            idle = rss_kib(program.pid)
            peak = [idle]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], rss_kib(program.pid))
                    time.sleep(0.005)
            sampler = threading.Thread(target=sample)
            sampler.start()
            started = time.monotonic()
            counts = flood(path)
            elapsed = time.monotonic() - started
            done.set()
            sampler.join()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                s.sendall(SHOW)
                after = b'"ok":true' in read_line(s)
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
    load = os.getloadavg()
    print("clients %d: %s" % (CLIENTS, counts))
    print("served afterwards: %s; flood took %.1f s" % (after, elapsed))
    print("idle %.1f MiB, peak %.1f MiB, peak/idle %.2f" % (idle / 1024, peak[0] / 1024, peak[0] / idle))
    print("load average %.2f %.2f %.2f, %d CPUs" % (load[0], load[1], load[2], os.cpu_count()))
    ok = (after and counts["answered"] == counts["expected"]["show"]
          and counts["dropped"] == counts["expected"]["stall"] and counts["refused"] == counts["expected"]["long"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
