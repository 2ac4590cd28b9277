#!/usr/bin/env python3
"""Many small downloads: ondrix-fetch --list against aria2c -i and curl --parallel.

Makes 300 files of 64 KiB to 2 MiB (sizes from a fixed seed, random content), serves
them from a local nginx over HTTP on 127.0.0.1, and fetches the whole list with each
client, 8 at a time, into an empty folder of the same file system:

  ondrix-fetch --list LIST --dir OUT --parallel 8   (the download manager's queue)
  aria2c -i LIST -j 8 -d OUT
  curl --parallel --parallel-max 8 --remote-name-all --output-dir OUT URL...

Each run is timed with /usr/bin/time (wall, user + system CPU, peak resident) and every
file is compared byte for byte with its source. The clients take turns, --runs times.

Usage:
  bench/list_bench.py --fetch build/release/apps/fetch/ondrix-fetch [--runs 2]
  bench/list_bench.py --fetch before=/tmp/old-fetch --fetch after=build/release/apps/fetch/ondrix-fetch \
      [--ours-only]
"""
import argparse
import filecmp
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import loopback  # noqa: E402

KIB = 1024
MIB = 1024 * 1024


def make_files(root, count, seed):
    rng = random.Random(seed)
    names = []
    for i in range(count):
        size = rng.randint(64 * KIB, 2 * MIB)
        name = f"f{i:03d}.bin"
        with open(os.path.join(root, name), "wb") as f:
            f.write(rng.randbytes(size))
        os.chmod(os.path.join(root, name), 0o644)
        names.append(name)
    return names


def timed(cmd, cwd):
    fmt = "BENCH %e %U %S %M"
    r = subprocess.run(["/usr/bin/time", "-f", fmt] + cmd, cwd=cwd, capture_output=True, text=True)
    m = re.search(r"BENCH ([\d.]+) ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1)), float(m.group(2)) + float(m.group(3)), int(m.group(4)) / 1024


def check(out, root, names):
    got = sorted(n for n in os.listdir(out))
    if got != sorted(names):
        raise RuntimeError(f"unexpected files in {out}: {len(got)} files, first {got[:5]}")
    for n in names:
        if not filecmp.cmp(os.path.join(root, n), os.path.join(out, n), shallow=False):
            raise RuntimeError(f"{n} differs from its source")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetch", action="append", required=True,
                    help="an ondrix-fetch program, or LABEL=PROGRAM; may be given more than once")
    ap.add_argument("--ours-only", action="store_true", help="leave out aria2c and curl")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=22)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="ondrix-list-bench-", dir="/var/tmp")
    root, out = os.path.join(work, "root"), os.path.join(work, "out")
    os.makedirs(root)
    for d in (work, root):
        os.chmod(d, 0o755)
    names = make_files(root, args.count, args.seed)
    total = sum(os.path.getsize(os.path.join(root, n)) for n in names)
    port = loopback.free_port()
    nginx = loopback.start_nginx(work, f"  server {{ listen 127.0.0.1:{port}; root {root}; }}", [port], workers=4)
    urls = [f"http://127.0.0.1:{port}/{n}" for n in names]
    lst = os.path.join(work, "list.txt")
    with open(lst, "w") as f:
        f.write("".join(u + "\n" for u in urls))
    p = str(args.parallel)
    clients = []
    for given in args.fetch:
        label, _, program = given.rpartition("=")
        name = f"ondrix-fetch {label}".rstrip() + " --list"
        program = os.path.abspath(program)
        clients.append((name, lambda program=program: [program, "--list", lst, "--dir", out, "--parallel", p]))
    ours = [name for name, _ in clients]
    if not args.ours_only:
        clients += [
            ("aria2c -i -j8", lambda: ["aria2c", "-q", "-i", lst, "-j", p, "-d", out, "--file-allocation=none"]),
            ("curl --parallel", lambda: ["curl", "-sS", "--fail", "--parallel", "--parallel-max", p,
                                         "--remote-name-all", "--output-dir", out] + urls),
        ]
    print(f"{len(names)} files, {total / MIB:.1f} MiB, {args.parallel} at a time; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    results = {name: [] for name, _ in clients}
    try:
        for run in range(args.runs):
            for name, cmd in clients:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                secs, cpu, rss = timed(cmd(), work)
                check(out, root, names)
                results[name].append((secs, cpu, rss))
                print(f"run {run + 1} {name:20} {secs:7.2f} s  cpu {cpu:6.2f} s  peak {rss:6.1f} MiB  "
                      f"load {os.getloadavg()[0]:.1f}", flush=True)
        print("\nmedians:")
        med = {n: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)) for n, rs in results.items()}
        for n, (secs, cpu) in med.items():
            print(f"  {n:20} {secs:7.2f} s  cpu {cpu:6.2f} s", flush=True)
        for mine in ours:
            for n in ("aria2c -i -j8", "curl --parallel"):
                if n in med:
                    print(f"  {mine} / {n}: {med[mine][0] / med[n][0]:.2f}x wall time", flush=True)
    finally:
        os.killpg(nginx.pid, signal.SIGTERM)
        nginx.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
