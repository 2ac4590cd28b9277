#!/usr/bin/env python3
"""Site grab benchmark: ondrix-fetch --grab (source mode) against wget -r -l N -p on loopback.

Generates a 2,000-page static site: page i links to pages 9i+1 .. 9i+9, so depth 3 reaches
1 + 9 + 81 + 729 = 820 pages (under the grabber's 1,000-page cap) and the rest lie deeper;
every page uses one of 20 style sheets and one of 20 scripts. A local nginx serves it on
127.0.0.1 and waits --delay-ms before every answer (the echo module's echo_sleep, standing
in for a distant server). Both tools save the site side by side in one run, each timed
with /usr/bin/time (wall, CPU user + system, peak resident memory); the sets of files under
their site folders must be equal, and the wall-time ratio is printed. Goal: the grab is no
slower than wget.

Usage:
  bench/grab_bench.py --fetch build/bench/apps/fetch/ondrix-fetch [--depth 3] [--runs 2]
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import loopback  # noqa: E402
from timing import stop, timed  # noqa: E402

ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"
PAGES = 2000
BRANCH = 9
ASSETS = 20


def page_path(i):
    return "/index.html" if i == 0 else f"/s{i % 10}/p{i}.html"


def make_site(root):
    for a in range(ASSETS):
        os.makedirs(os.path.join(root, "css"), exist_ok=True)
        os.makedirs(os.path.join(root, "js"), exist_ok=True)
        with open(os.path.join(root, "css", f"c{a}.css"), "w") as f:
            f.write(f"body {{ margin: {a}px; }}\n" * 40)
        with open(os.path.join(root, "js", f"j{a}.js"), "w") as f:
            f.write(f"var v{a} = {a};\n" * 40)
    for i in range(PAGES):
        children = [c for c in range(BRANCH * i + 1, BRANCH * i + BRANCH + 1) if c < PAGES]
        links = "\n".join(f'<li><a href="{page_path(c)}">page {c}</a></li>' for c in children)
        body = (f"<!doctype html><html><head><title>Page {i}</title>"
                f'<link rel="stylesheet" href="/css/c{i % ASSETS}.css">'
                f'<script src="/js/j{i % ASSETS}.js"></script></head>'
                f"<body><h1>Page {i}</h1><p>{'Some text. ' * 60}</p><ul>{links}</ul></body></html>\n")
        path = os.path.join(root, page_path(i).lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(body)


def reached(depth):
    level, total, width = 0, 0, 1
    first = 0
    while level <= depth and first < PAGES:
        total += min(width, PAGES - first)
        first += width
        width *= BRANCH
        level += 1
    return total


def start_nginx(work, root, port, delay_ms):
    delayed = delay_ms > 0 and os.path.exists(ECHO_MODULE)
    location = (f"location / {{ echo_sleep {delay_ms / 1000:.3f}; echo_exec @file; }}\n    location @file {{ root {root}; }}"
                if delayed else f"location / {{ root {root}; }}")
    proc = loopback.start_nginx(work, f"""
  server {{
    listen 127.0.0.1:{port};
    types {{ text/html html; text/css css; application/javascript js; }}
    {location}
  }}""", [port], workers=4, head=f"load_module {ECHO_MODULE};" if delayed else "")
    return proc, delayed


def file_set(folder):
    out = set()
    for base, _dirs, names in os.walk(folder):
        for n in names:
            out.add(os.path.relpath(os.path.join(base, n), folder))
    return out


def only_child(folder):
    entries = os.listdir(folder)
    if len(entries) != 1:
        raise RuntimeError(f"expected one site folder in {folder}, found {entries}")
    return os.path.join(folder, entries[0])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fetch", required=True)
    p.add_argument("--depth", type=int, default=3)
    p.add_argument("--delay-ms", type=int, default=5)
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--work", default=None, help="folder for the site and the outputs (default: a temporary one)")
    args = p.parse_args()
    if reached(args.depth) >= 1000:
        raise SystemExit(f"depth {args.depth} reaches {reached(args.depth)} pages, over the grabber's cap")

    work = tempfile.mkdtemp(prefix="ondrix-grab-bench-", dir=args.work)
    root = os.path.join(work, "www")
    make_site(root)
    port = loopback.free_port()
    nginx, delayed = start_nginx(work, root, port, args.delay_ms)
    start = f"http://127.0.0.1:{port}/index.html"
    print(f"site: {PAGES} pages, {2 * ASSETS} assets; depth {args.depth} reaches {reached(args.depth)} pages; "
          f"delay {args.delay_ms if delayed else 0} ms", flush=True)

    out = os.path.join(work, "out")
    job = {"url": start, "depth": args.depth, "sameSite": True, "maxPages": 1000, "source": True, "dir": out}
    clients = [
        ("ondrix-fetch --grab", [os.path.abspath(args.fetch), "--grab", json.dumps(job)], (0,)),
        # Exit 8 is a server error answer somewhere; none is expected, but the file set decides.
        (f"wget -r -l {args.depth} -p", ["wget", "-q", "-r", "-l", str(args.depth), "-p", "-e", "robots=off",
                                         "-P", out, start], (0, 8)),
    ]
    try:
        rows = []
        for run in range(1, args.runs + 1):
            sets = {}
            for label, cmd, ok in clients:
                wall, cpu, peak, stdout = timed(cmd, out, ok)
                if label.startswith("ondrix"):
                    report = json.loads(stdout.strip().splitlines()[-1])
                    saved = report["saved"]
                    if saved["failed"]:
                        raise RuntimeError(f"the grab failed on {saved['failed']} files")
                    print(f"  grab report: {saved['pages']} pages, {saved['assets']} assets", flush=True)
                sets[label] = file_set(only_child(out))
                rows.append((run, label, wall, cpu, peak, len(sets[label])))
                print(f"run {run} {label}: {wall:.2f} s, CPU {cpu:.2f} s, peak {peak / 1024:.1f} MiB, "
                      f"{len(sets[label])} files", flush=True)
            mine, theirs = (sets[label] for label, _c, _o in clients)
            if mine != theirs:
                raise RuntimeError(f"file sets differ: only grab {sorted(mine - theirs)[:5]}, "
                                   f"only wget {sorted(theirs - mine)[:5]}")
        print("\n| run | client | wall s | CPU s | peak MiB | files |\n|---|---|---|---|---|---|")
        for run, label, wall, cpu, peak, n in rows:
            print(f"| {run} | {label} | {wall:.2f} | {cpu:.2f} | {peak / 1024:.1f} | {n} |")
        for run in range(1, args.runs + 1):
            mine, theirs = [r for r in rows if r[0] == run]
            print(f"run {run}: grab / wget wall time = {mine[2] / theirs[2]:.2f}")
    finally:
        stop(nginx, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
