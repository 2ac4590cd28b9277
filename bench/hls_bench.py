#!/usr/bin/env python3
"""HLS download benchmark: ondrix-fetch --hls against ffmpeg and yt-dlp on loopback.

Makes a 30-segment VOD stream with ffmpeg (1280x720, about 1 MB a segment, MPEG-TS),
serves it from a local nginx that waits 50 ms before every answer (the echo module's
echo_sleep, standing in for a distant server), and fetches it, side by side in one run,
with `ondrix-fetch --hls`, `ffmpeg -i URL -c copy` and `yt-dlp -N 4` (native HLS, no
fix-up). Each run is timed with /usr/bin/time: wall time, CPU (user + system) and peak
resident memory; ondrix-fetch's output is checked byte for byte against the segments.

Everything listens on 127.0.0.1 only. Usage:
  bench/hls_bench.py --fetch build/bench/apps/fetch/ondrix-fetch [--runs 2]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import loopback  # noqa: E402
from loopback import free_port  # noqa: E402
from timing import stop, timed  # noqa: E402

ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def make_stream(folder, segments):
    # A noisy picture keeps the bit rate up; 8 Mbit/s gives about 1 MB a second.
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t",
                    "-f", "lavfi", "-i", "sine=frequency=440",
                    "-t", str(segments), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-maxrate", "8M",
                    "-bufsize", "2M", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                    "-hls_playlist_type", "vod", "-hls_segment_filename", os.path.join(folder, "seg%03d.ts"),
                    os.path.join(folder, "index.m3u8")], check=True)


def start_nginx(work, root, port):
    return loopback.start_nginx(work, f"""
  server {{
    listen 127.0.0.1:{port};
    location / {{
      echo_sleep 0.05;
      echo_exec @file;
    }}
    location @file {{ root {root}; }}
  }}""", [port], workers=4, head=f"load_module {ECHO_MODULE};")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fetch", required=True)
    p.add_argument("--segments", type=int, default=30)
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--work", default=None, help="folder for the stream and the outputs (default: a temporary one)")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="ondrix-hls-bench-", dir=args.work)
    root = os.path.join(work, "www")
    os.makedirs(root)
    make_stream(root, args.segments)
    names = sorted(n for n in os.listdir(root) if n.endswith(".ts"))
    expected = b"".join(open(os.path.join(root, n), "rb").read() for n in names)
    print(f"stream: {len(names)} segments, {len(expected) / 1e6:.1f} MB", flush=True)

    port = free_port()
    nginx = start_nginx(work, root, port)
    url = f"http://127.0.0.1:{port}/index.m3u8"
    out = os.path.join(work, "out")
    clients = [
        ("ondrix-fetch --hls", [os.path.abspath(args.fetch), "--hls", url, "--dir", out, "--name", "v"]),
        ("ffmpeg -c copy", ["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-f", "mpegts",
                            os.path.join(out, "v.ts")]),
        ("yt-dlp -N 4", ["yt-dlp", "-q", "-N", "4", "--hls-prefer-native", "--fixup", "never",
                         "--no-part", "-o", os.path.join(out, "v.%(ext)s"), url]),
    ]
    try:
        rows = []
        for run in range(1, args.runs + 1):
            for label, cmd in clients:
                if shutil.which(cmd[0]) is None and not os.path.exists(cmd[0]):
                    rows.append((run, label, None))
                    continue
                wall, cpu, peak, _ = timed(cmd, out)
                if label.startswith("ondrix"):
                    got = open(os.path.join(out, "v.ts"), "rb").read()
                    if got != expected:
                        raise RuntimeError("ondrix-fetch's output differs from the segments")
                rows.append((run, label, (wall, cpu, peak)))
                print(f"run {run} {label}: {wall:.2f} s, CPU {cpu:.2f} s, peak {peak / 1024:.1f} MiB", flush=True)
        print("\n| run | client | wall s | CPU s | peak MiB |\n|---|---|---|---|---|")
        for run, label, r in rows:
            if r is None:
                print(f"| {run} | {label} | not installed | | |")
            else:
                print(f"| {run} | {label} | {r[0]:.2f} | {r[1]:.2f} | {r[2] / 1024:.1f} |")
        for run in range(1, args.runs + 1):
            mine = next((r for n, l, r in rows if n == run and l.startswith("ondrix") and r), None)
            ff = next((r for n, l, r in rows if n == run and l.startswith("ffmpeg") and r), None)
            if mine and ff:
                print(f"run {run}: ondrix-fetch / ffmpeg wall time = {mine[0] / ff[0]:.2f}")
    finally:
        stop(nginx, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
