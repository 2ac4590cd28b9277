"""What the grab and HLS benchmarks share: a timed run of one client and the cleanup."""
import os
import re
import shutil
import subprocess


def timed(cmd, out_dir, ok_codes=(0,)):
    """Runs cmd under /usr/bin/time in an emptied out_dir; (seconds, cpu seconds, peak KiB, stdout)."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    fmt = "BENCH %e %U %S %M"
    r = subprocess.run(["/usr/bin/time", "-f", fmt] + cmd, cwd=out_dir, capture_output=True, text=True)
    m = re.search(r"BENCH ([\d.]+) ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    if r.returncode not in ok_codes or not m:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1)), float(m.group(2)) + float(m.group(3)), int(m.group(4)), r.stdout


def stop(nginx, work):
    """Stops the server and removes the work folder."""
    nginx.terminate()
    nginx.wait(timeout=10)
    shutil.rmtree(work, ignore_errors=True)
