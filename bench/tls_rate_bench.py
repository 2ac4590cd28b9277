#!/usr/bin/env python3
"""CPU on rate-limited connections: ondrix-fetch -c16 beside aria2c -x16 -s16.

One file (256 MiB by default) from a local nginx whose every request is limited to
4 MiB/s (`limit_rate 4m`), over HTTPS with HTTP/1.1 only, HTTPS offering HTTP/2 (ALPN)
and plain HTTP. Both clients then run at the same rate (16 x 4 MiB/s), so that the CPU
time of each is what it spends per byte when bytes come slowly: wake-ups per piece of a
body, not the throughput of the copy. aria2c speaks HTTP/1.1 only: on the HTTP/2 server
it runs HTTP/1.1 too, and stays the figure to compare with.

Several builds at once: `--fetch before=PATH --fetch after=PATH`; the clients take turns
round by round. Everything listens on 127.0.0.1 only. Usage:
  bench/tls_rate_bench.py --fetch build/rel/apps/fetch/ondrix-fetch [--size-mib 256] [--rounds 3]
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import loopback  # noqa: E402
from engine_bench import check_size, make_cert, make_file, timed  # noqa: E402
from timing import stop  # noqa: E402

MIB = 1024 * 1024
KINDS = ("https-h1", "https-h2", "http")


def start_nginx(work, root, cert, key, ports, rate):
    tls = f"root {root}; limit_rate {rate}; ssl_certificate {cert}; ssl_certificate_key {key};"
    return loopback.start_nginx(work, f"""
  server {{ listen 127.0.0.1:{ports['https-h1']} ssl; {tls} }}
  server {{ listen 127.0.0.1:{ports['https-h2']} ssl http2; {tls} }}
  server {{ listen 127.0.0.1:{ports['http']}; root {root}; limit_rate {rate}; }}""", ports.values(), workers=4)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fetch", action="append", required=True, help="PATH or LABEL=PATH (repeatable)")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--rate", default="4m", help="nginx limit_rate of each request")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--kinds", default=",".join(KINDS), help="servers to fetch from (comma list)")
    args = ap.parse_args()
    builds = []
    for given in args.fetch:
        label, _, path = given.rpartition("=")
        builds.append((f"ondrix-fetch {label}".strip(), os.path.abspath(path)))
    kinds = [k for k in args.kinds.split(",") if k]
    size = args.size_mib * MIB

    work = tempfile.mkdtemp(prefix="ondrix-tls-rate-", dir="/var/tmp")
    root = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(root)
    os.makedirs(out)
    make_file(os.path.join(root, "big.bin"), size)
    cert, key = make_cert(work)
    ports = {k: loopback.free_port() for k in KINDS}
    nginx = start_nginx(work, root, cert, key, ports, args.rate)
    results = {}  # (kind, client) -> [(wall, cpu)]
    try:
        for _ in range(args.rounds):
            for kind in kinds:
                scheme = "http" if kind == "http" else "https"
                url = f"{scheme}://127.0.0.1:{ports[kind]}/big.bin"
                tls_fetch = ["--ca-file", cert] if scheme == "https" else []
                tls_aria = [f"--ca-certificate={cert}"] if scheme == "https" else []
                runs = [(name, [path, url, "--dir", out, "--connections", "16"] + tls_fetch) for name, path in builds]
                runs.append(("aria2c -x16 -s16", ["aria2c", "-q", "-x16", "-s16", "-k1M", "--allow-overwrite=true",
                                                  "--file-allocation=none", "-d", out, "-o", "big.bin", url]
                             + tls_aria))
                for name, cmd in runs:
                    secs, cpu, _, _ = timed(cmd, out)
                    check_size(out, size)
                    results.setdefault((kind, name), []).append((secs, cpu))
                    print(f"{kind:9} {name:24} {secs:6.2f} s {size / MIB / secs:7.1f} MiB/s cpu {cpu:5.2f} s",
                          flush=True)
    finally:
        stop(nginx, work)

    print(f"\nmedians of {args.rounds}; CPU is user + system; ratio: CPU against aria2c's on the same server")
    print(f"{'server':9} {'client':24} {'wall':>8} {'CPU':>7} {'CPU / aria2c':>13}")
    for kind in kinds:
        aria = statistics.median(c for _, c in results[(kind, "aria2c -x16 -s16")])
        for name in [b[0] for b in builds] + ["aria2c -x16 -s16"]:
            walls = [w for w, _ in results[(kind, name)]]
            cpus = [c for _, c in results[(kind, name)]]
            cpu = statistics.median(cpus)
            print(f"{kind:9} {name:24} {statistics.median(walls):6.2f} s {cpu:5.2f} s {cpu / aria:12.2f}x")


if __name__ == "__main__":
    main()
