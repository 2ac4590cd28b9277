#!/usr/bin/env python3
"""MP4 merge benchmark: `ondrix-fetch --merge` against ffmpeg's stream copy and `cat`.

Makes, with ffmpeg, a 1080p lossless H.264 picture of about --size-mib MiB (random
noise, so that the size comes from frames, not from padding) and an AAC sound of about
4 MB, both plain, and the same pair fragmented. For each pair it runs, one after the
other on the same inputs in a folder of one file system:
  ondrix-fetch --merge V A OUT
  ffmpeg -i V -i A -map 0:v -map 1:a -c copy OUT
  cat V A > OUT
each under GNU time (wall time, user + system CPU time, peak resident memory), and
checks that the two merged outputs hold two streams with ffprobe.

Usage:
  bench/mux_bench.py --fetch build/release/apps/fetch/ondrix-fetch [--size-mib 1024 100]
                     [--dir /var/tmp] [--runs 2]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

MIB = 1024 * 1024
FPS = 25


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def chunk_count(path):
    """Chunks of the one track: entry_count of its stco or co64, read by ffprobe-free parsing."""
    with open(path, "rb") as f:
        data = f.read()
    for kind in (b"stco", b"co64"):
        at = data.rfind(kind)
        if at >= 0:
            return int.from_bytes(data[at + 8:at + 12], "big")
    return None


def fragment_count(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.count(b"moof")


def make_inputs(work, size_mib):
    picture = os.path.join(work, f"video-{size_mib}.mp4")
    sound = os.path.join(work, "audio.m4a")
    # Luma noise of 5 bits a pixel: about 1.3 MB a lossless frame, one chunk each, so that
    # a 1 GiB picture has about 1,000 chunks (or fragments).
    noise = "nullsrc=s=1920x1080:r=25,geq=lum='112+32*random(1)':cb=128:cr=128,format=yuv420p"
    x264 = ["-c:v", "libx264", "-threads", "3", "-preset", "ultrafast", "-qp", "0"]
    probe = os.path.join(work, "probe.mp4")
    ffmpeg("-f", "lavfi", "-i", noise, "-frames:v", "10", *x264, probe)
    per_frame = os.path.getsize(probe) / 10
    os.remove(probe)
    frames = max(10, round(size_mib * MIB / per_frame))
    ffmpeg("-f", "lavfi", "-i", noise, "-frames:v", str(frames), *x264, picture)
    if not os.path.exists(sound):
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=sample_rate=48000:amplitude=0.5", "-t", "125", "-c:a", "aac",
               "-b:a", "256k", sound)
    frag = "+frag_keyframe+empty_moov+default_base_moof"
    picture_frag = picture.replace(".mp4", "-frag.mp4")
    sound_frag = os.path.join(work, "audio-frag.m4a")
    ffmpeg("-i", picture, "-c", "copy", "-movflags", frag, "-frag_duration", "20000", picture_frag)
    if not os.path.exists(sound_frag):
        ffmpeg("-i", sound, "-c", "copy", "-movflags", frag, "-frag_duration", "1000000", sound_frag)
    return (picture, sound), (picture_frag, sound_frag)


def timed(cmd, stdout=None):
    """Runs cmd under GNU time; returns (wall s, cpu s, peak MiB)."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    try:
        subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%e %U %S %M", *cmd], check=True, stdout=stdout)
        with open(out.name) as f:
            wall, user, system, peak_kib = f.read().split()[-4:]
    finally:
        os.remove(out.name)
    return float(wall), float(user) + float(system), int(peak_kib) / 1024


def streams(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
                       check=True, capture_output=True, text=True)
    return r.stdout.split()


def run_pair(fetch, work, label, pair, runs):
    video, audio = pair
    out = os.path.join(work, "out.mp4")
    rows = []
    for run in range(1, runs + 1):
        for tool, cmd in (
            ("ondrix-fetch --merge", [fetch, "--merge", video, audio, out]),
            ("ffmpeg -c copy", ["ffmpeg", "-v", "error", "-y", "-i", video, "-i", audio, "-map", "0:v", "-map", "1:a",
                                "-c", "copy", out]),
            ("cat", None),
        ):
            if os.path.exists(out):
                os.remove(out)
            subprocess.run(["sync"], check=True)
            if cmd is None:
                with open(out, "wb") as sink:
                    wall, cpu, peak = timed(["cat", video, audio], stdout=sink)
            else:
                wall, cpu, peak = timed(cmd, stdout=subprocess.DEVNULL)
                got = streams(out)
                if got != ["h264", "aac"]:
                    sys.exit(f"{tool}: unexpected streams {got}")
            rows.append((label, run, tool, wall, cpu, peak))
            print(f"{label} run {run}: {tool}: {wall:.2f} s wall, {cpu:.2f} s CPU, {peak:.1f} MiB peak", flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fetch", required=True)
    ap.add_argument("--size-mib", type=int, nargs="+", default=[1024, 100])
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    for tool in ("ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    fetch = os.path.abspath(args.fetch)
    work = tempfile.mkdtemp(prefix="ondrix-mux-bench-", dir=args.dir)
    rows = []
    try:
        for size in args.size_mib:
            plain, frag = make_inputs(work, size)
            info = (f"picture {os.path.getsize(plain[0]) / MIB:.0f} MiB, {chunk_count(plain[0])} chunks; "
                    f"sound {os.path.getsize(plain[1]) / 1e6:.1f} MB; fragmented: "
                    f"{fragment_count(frag[0])} + {fragment_count(frag[1])} fragments")
            print(f"{size} MiB pair: {info}", flush=True)
            rows += run_pair(fetch, work, f"{size} MiB plain", plain, args.runs)
            rows += run_pair(fetch, work, f"{size} MiB fragmented", frag, args.runs)
            for path in (*plain[:1], *frag[:1]):
                os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps([dict(zip(("pair", "run", "tool", "wall_s", "cpu_s", "peak_mib"), r)) for r in rows]))


if __name__ == "__main__":
    main()
