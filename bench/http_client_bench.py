#!/usr/bin/env python3
"""HTTP client throughput: ondrix-fetch with 1, 4 and 16 connections against curl.

Serves one file of random bytes (1 GiB by default) from a local nginx over HTTP and
HTTPS on 127.0.0.1 and reports wall time, MiB/s, CPU time and peak resident memory of
each run. Several builds can be compared in one go (--fetch LABEL=PATH, repeatable).
The work folder (under /tmp) is deleted at the end.

  bench/http_client_bench.py --fetch new=build/perf-rel/apps/fetch/ondrix-fetch [--size-mib 1024]
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_bench as eb  # noqa: E402  (shared nginx/time helpers)

MIB = 1024 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetch", action="append", required=True, help="LABEL=PATH of an ondrix-fetch")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--connections", default="1,4,16")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    size = args.size_mib * MIB
    work = tempfile.mkdtemp(prefix="ondrix-httpbench-", dir="/tmp")
    try:
        root, out = os.path.join(work, "root"), os.path.join(work, "out")
        os.makedirs(root)
        os.makedirs(out)
        for d in (work, root):
            os.chmod(d, 0o755)
        src = os.path.join(root, "big.bin")
        eb.make_file(src, size)
        os.chmod(src, 0o644)
        cert, key = eb.make_cert(work)
        ports = {"http": eb.free_port(), "https": eb.free_port(), "limited": eb.free_port()}
        nginx = eb.start_nginx(work, root, cert, key, ports)
        try:
            for kind in ("http", "https"):
                url = f"{kind}://127.0.0.1:{ports[kind]}/big.bin"
                tls = ["--ca-file", cert] if kind == "https" else []
                runs = []
                for spec in args.fetch:
                    label, path = spec.split("=", 1)
                    for c in args.connections.split(","):
                        runs.append((f"{label} -c{c}", [os.path.abspath(path), url, "--dir", out,
                                                        "--connections", c] + tls))
                runs.append(("curl", ["curl", "-sS", "-o", "big.bin", url] +
                             (["--cacert", cert] if kind == "https" else [])))
                for _ in range(args.repeat):
                    for name, cmd in runs:
                        secs, cpu, rss, _ = eb.timed(cmd, out)
                        eb.check_size(out, size)
                        print(f"{kind:6} {name:22} {secs:7.2f} s {size / MIB / secs:8.1f} MiB/s "
                              f"cpu {cpu:6.2f} s peak {rss / 1024:6.1f} MiB", flush=True)
        finally:
            nginx.terminate()
            nginx.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
