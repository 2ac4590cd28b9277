#!/usr/bin/env python3
"""Download engine benchmark: ondrix-fetch against curl, wget and aria2c on loopback.

Serves one file (1 GiB by default) from a local nginx over HTTP, HTTPS and a
per-connection rate-limited HTTP server (20 MB/s), runs each client in turn into a
folder of the same file system, and reports wall time, throughput, CPU time (user +
system) and peak resident memory of each, with the ratios to aria2c. Over HTTP it also
times cp of the file (the memory-to-disk limit) and 16 ranged curl processes into
/dev/null (the loopback path with nothing written). A second run
measures the speed limiter: the achieved rate against --limit-kbps, on average and
second by second, from ondrix-fetch's progress lines.

Everything listens on 127.0.0.1 only. Usage:
  bench/engine_bench.py --fetch build/bench/apps/fetch/ondrix-fetch [--size-mib 1024]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import loopback  # noqa: E402
from loopback import free_port  # noqa: E402,F401  (http_client_bench uses it from here)

MIB = 1024 * 1024
NULL_RUN = "16 curl, unwritten"


def make_file(path, size):
    # Incompressible content, so that no layer can take a shortcut.
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def start_nginx(work, root, cert, key, ports):
    return loopback.start_nginx(work, f"""
  server {{ listen 127.0.0.1:{ports['http']}; root {root}; }}
  server {{ listen 127.0.0.1:{ports['https']} ssl; root {root};
           ssl_certificate {cert}; ssl_certificate_key {key}; }}
  server {{ listen 127.0.0.1:{ports['limited']}; root {root}; limit_rate 20m; }}""", ports.values(), workers=4)


def timed(cmd, out_dir, env=None):
    """Runs cmd under /usr/bin/time; returns (seconds, cpu seconds, peak KiB, stderr)."""
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))
    # Every run starts without the dirty pages of the one before: their writeback would
    # throttle whichever client comes next (cp included).
    os.sync()
    fmt = "BENCH %e %U %S %M"
    r = subprocess.run(["/usr/bin/time", "-f", fmt] + cmd, cwd=out_dir, capture_output=True, text=True, env=env)
    m = re.search(r"BENCH ([\d.]+) ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1)), float(m.group(2)) + float(m.group(3)), int(m.group(4)), r.stderr


def check_size(out_dir, size):
    files = [f for f in os.listdir(out_dir) if not f.endswith((".part", ".json"))]
    if len(files) != 1 or os.path.getsize(os.path.join(out_dir, files[0])) != size:
        raise RuntimeError(f"unexpected result in {out_dir}: {files}")


def summarise(results):
    """One row per server and client: median wall time, throughput and CPU, the highest
    peak; printed with the ratios to curl's medians."""
    rows = []
    for key in dict.fromkeys((r[0], r[1]) for r in results):
        mine = [r for r in results if (r[0], r[1]) == key]
        secs = statistics.median(r[2] for r in mine)
        rows.append((key[0], key[1], secs, statistics.median(r[3] for r in mine),
                     statistics.median(r[4] for r in mine), max(r[5] for r in mine)))
    print(f"\nmedians of {len(mine)} rounds (throughput and CPU against curl's):")
    curl = {r[0]: r for r in rows if r[1] == "curl"}
    for kind, name, secs, rate, cpu, rss in rows:
        against = f"  {rate / curl[kind][3]:5.2f}x  cpu {cpu / curl[kind][4]:5.2f}x" if kind in curl else ""
        print(f"  {kind:8} {name:18} {secs:7.2f} s {rate:8.1f} MiB/s cpu {cpu:6.2f} s "
              f"peak {rss:6.1f} MiB{against}", flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetch", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--limit-kbps", type=int, default=20 * 1024)
    ap.add_argument("--limit-mib", type=int, default=400, help="bytes fetched in the limiter run")
    ap.add_argument("--work", default=None, help="work folder (default: a temporary one under /var/tmp)")
    ap.add_argument("--kinds", default="http,https,limited", help="servers to fetch from (comma list)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of every client, interleaved round by round; medians reported")
    args = ap.parse_args()

    size = args.size_mib * MIB
    work = args.work or tempfile.mkdtemp(prefix="ondrix-bench-", dir="/var/tmp")
    root, out = os.path.join(work, "root"), os.path.join(work, "out")
    os.makedirs(root, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    # nginx's workers run as an unprivileged user: they must be able to read the files.
    for d in (work, root):
        os.chmod(d, 0o755)
    src = os.path.join(root, "big.bin")
    if not os.path.exists(src) or os.path.getsize(src) != size:
        make_file(src, size)
    with open(os.path.join(root, "limit.bin"), "wb") as f:
        with open(src, "rb") as s:
            f.write(s.read(args.limit_mib * MIB))
    for name in ("big.bin", "limit.bin"):
        os.chmod(os.path.join(root, name), 0o644)
    cert, key = make_cert(work)
    ports = {"http": free_port(), "https": free_port(), "limited": free_port()}
    nginx = start_nginx(work, root, cert, key, ports)
    results = []
    try:
        def url(kind, name="big.bin"):
            scheme = "https" if kind == "https" else "http"
            return f"{scheme}://127.0.0.1:{ports[kind]}/{name}"

        fetch = os.path.abspath(args.fetch)
        for kind in [k for k in ("http", "https", "limited") if k in args.kinds.split(",")]:
            tls_curl = ["--cacert", cert] if kind == "https" else []
            tls_wget = [f"--ca-certificate={cert}"] if kind == "https" else []
            tls_aria = [f"--ca-certificate={cert}"] if kind == "https" else []
            tls_fetch = ["--ca-file", cert] if kind == "https" else []
            runs = [
                ("ondrix-fetch -c1", [fetch, url(kind), "--dir", out, "--connections", "1"] + tls_fetch),
                ("ondrix-fetch -c16", [fetch, url(kind), "--dir", out, "--connections", "16"] + tls_fetch),
                ("curl", ["curl", "-sS", "-o", "big.bin", url(kind)] + tls_curl),
                ("wget", ["wget", "-q", "-O", "big.bin", url(kind)] + tls_wget),
                ("aria2c -x16 -s16", ["aria2c", "-q", "-x16", "-s16", "-k1M", "--allow-overwrite=true",
                                      "--file-allocation=none", "-d", out, "-o", "big.bin", url(kind)] + tls_aria),
            ]
            if kind == "http":
                # The machine's memory-to-disk limit: the same file copied to the same file system.
                runs.append(("cp", ["cp", src, "big.bin"]))
                # The loopback path alone: the 16 ranges of -c16 fetched at once by 16 curl
                # processes into /dev/null, nothing written, no client logic to speak of.
                step = -(-size // 16)
                ranges = " ".join(f"{i * step}-{min(size, (i + 1) * step) - 1}" for i in range(16))
                runs.append((NULL_RUN, ["sh", "-c", f"for r in {ranges}; do curl -sS -r $r -o /dev/null "
                                                    f"{url(kind)} & done; wait"]))
            if kind == "limited":
                runs = [r for r in runs if r[0] in ("ondrix-fetch -c16", "aria2c -x16 -s16", "curl")]
            # Round by round, so that a slow spell of the machine hits every client alike.
            for _ in range(args.rounds):
                for name, cmd in runs:
                    secs, cpu, rss, _ = timed(cmd, out)
                    if name != NULL_RUN:
                        check_size(out, size)
                    results.append((kind, name, secs, size / MIB / secs, cpu, rss / 1024))
                    print(f"{kind:8} {name:18} {secs:7.2f} s {size / MIB / secs:8.1f} MiB/s "
                          f"cpu {cpu:6.2f} s peak {rss / 1024:6.1f} MiB", flush=True)
        if args.rounds > 1:
            results = summarise(results)

        # Speed limiter: achieved rate from the progress lines, each stamped by the tool
        # itself with the milliseconds since its start (a pipe reader's clock would add
        # the pipe's and the scheduler's jitter to every sample).
        limit = args.limit_kbps * 1024
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
        os.sync()
        proc = subprocess.Popen([fetch, url("http", "limit.bin"), "--dir", out, "--connections", "16",
                                 "--limit-kbps", str(args.limit_kbps)], stderr=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, text=True)
        samples = [(0.0, 0)]
        for line in proc.stderr:
            m = re.search(r": (\d+) .* at (\d+) ms", line)
            if m:
                samples.append((int(m.group(2)) / 1000.0, int(m.group(1))))
        proc.wait()
        limit_size = args.limit_mib * MIB

        def at(t):
            # Bytes flushed by time t, linear between the two samples around it.
            for (t0, b0), (t1, b1) in zip(samples, samples[1:]):
                if t0 <= t <= t1:
                    return b0 + (b1 - b0) * ((t - t0) / (t1 - t0) if t1 > t0 else 1.0)
            return samples[-1][1]

        done = next((ts for (ts, b) in samples if b >= limit_size), samples[-1][0])
        # The bucket starts full: one second's worth may come at once, the rest at the
        # rate. Seconds are counted from 1 s to the last whole second before the end.
        per_second = [at(sec + 1) - at(sec) for sec in range(1, int(done))]
        avg = (limit_size - limit) / max(done, 1e-9)
        steady = (at(int(done)) - at(1.0)) / max(int(done) - 1, 1)
        worst = max((abs(b - limit) / limit for b in per_second), default=0.0)
        empty = sum(1 for b in per_second if b == 0)
        print(f"limiter  target {limit / MIB:.2f} MiB/s  average {avg / MIB:.2f} MiB/s "
              f"({(avg - limit) / limit * 100:+.2f}%)  from 1 s on {steady / MIB:.2f} MiB/s "
              f"({(steady - limit) / limit * 100:+.2f}%)  worst second {worst * 100:.1f}%  "
              f"seconds without data {empty}", flush=True)
        print("  per second (MiB): " + " ".join(f"{b / MIB:.1f}" for b in per_second), flush=True)

        cp = next((r for r in results if r[1] == "cp"), None)
        if cp:
            print("\nthroughput against cp of the same file (http):")
            for kind, name, secs, rate, cpu, rss in results:
                if kind == "http" and name != "cp":
                    print(f"  {name:18} {rate / cp[3] * 100:5.1f} %")
        aria = {k: r for r in results for k in [r[0]] if r[1] == "aria2c -x16 -s16"}
        print("\nratios to aria2c -x16 -s16 (throughput):")
        for kind, name, secs, rate, cpu, rss in results:
            if kind in aria:
                print(f"  {kind:8} {name:18} {rate / aria[kind][3]:5.2f}x")
    finally:
        os.killpg(nginx.pid, signal.SIGTERM)
        nginx.wait(timeout=10)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
