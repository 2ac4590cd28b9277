#!/usr/bin/env python3
"""Page benchmark: the download list with many rows, in WebKitGTK and in Chromium.

WebKitGTK: the real ondrix-desktop of a build, driven through WebKitWebDriver under a
virtual display (run this script under `xvfb-run -a dbus-run-session --`). Chromium: the
same built page with the page tests' fake bridge (playwright-core, Debian's chromium).
In both, bench/page_measure.js plays `downloads` events through the page's own
dispatcher: a list of 5,000 downloads (2,000 running with 16 segments) and, beside it,
50; each event changes 100 running items. Figures are milliseconds, to the next painted
frame and (the ...InFrame ones) within the frame the action ran in; see bench/README.md.

Usage:
  xvfb-run -a dbus-run-session -- bench/page_bench.py --build build/release [--runs 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from webdriver_support import program_session, stored_item  # noqa: E402

UI = os.path.join(ROOT, "apps", "desktop", "ui")
SIZES = ((5000, 2000), (50, 20))  # downloads, of which running
SETTINGS = {"language": "en", "setupDone": True, "downloadDir": "/tmp"}
LIMIT_S = 1200  # a bound on each step, for a loaded machine
FIGURES = ("idleFrame", "load", "firstRender", "eventMedian", "eventWorst", "sort", "selectAll", "scrollLongestFrame",
           "idleInFrame", "firstRenderInFrame", "eventMedianInFrame", "eventWorstInFrame", "sortInFrame",
           "selectAllInFrame", "scrollLongestInFrame", "selectAllAgain")


EVENTS = [40]


def measure_call(count, running):
    return {"count": count, "running": running, "segments": 16, "events": EVENTS[0], "changed": min(100, running)}


def webkit(driver_bin, program, count, running):
    """One program start with `count` stored downloads: the time from the page's start to
    its rows drawn (the real `list` command), then the played events."""
    stored = [stored_item(i + 1, "file-%d.bin" % (i + 1), "completed", 1 << 29, 1 << 29) for i in range(count)]
    files = {"xdg_config_home/ondrix/downloads.json": json.dumps(stored),
             "xdg_config_home/ondrix/settings.json": json.dumps(SETTINGS)}
    with open(os.path.join(HERE, "page_measure.js"), encoding="utf-8") as f:
        measure = f.read()
    with program_session(driver_bin, program, files=files) as (wd, _):
        wd._session("POST", "/timeouts", {"script": LIMIT_S * 1000})
        load = wd.wait_for("document.querySelector('.rows')?.getAttribute('aria-rowcount') == arguments[0] + 1"
                           " && document.querySelector('.rows .row') && performance.now()",
                           "the stored rows", LIMIT_S * 1000, count)
        figures = wd._session("POST", "/execute/async", {"script": measure + (
            "; const [args, done] = arguments;"
            "measure(args).then(done, e => done({error: String(e)}));"), "args": [measure_call(count, running)]},
            LIMIT_S)
    if "error" in figures:
        raise RuntimeError("WebKitGTK: %s" % figures["error"])
    figures["load"] = load
    return figures


def chromium(dist, count, running):
    with tempfile.TemporaryDirectory(prefix="ondrix-bench-") as work:
        out = os.path.join(work, "figures.json")
        env = dict(os.environ, ONDRIX_UI_DIST=dist, ONDRIX_BENCH_OUT=out,
                   ONDRIX_BENCH_ARGS=json.dumps(measure_call(count, running)),
                   ONDRIX_BENCH_MEASURE=os.path.join(HERE, "page_measure.js"))
        subprocess.run(["node", os.path.join(UI, "node_modules", "vitest", "vitest.mjs"), "run",
                        "--config", "vitest.bench.config.ts"], cwd=UI, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            return json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="a build folder (Release)")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--events", type=int, default=40)
    a = parser.parse_args()
    EVENTS[0] = a.events
    program = os.path.join(a.build, "apps", "desktop", "ondrix-desktop")
    dist = os.path.abspath(os.path.join(a.build, "apps", "desktop", "ui-dist"))
    results = {}
    for count, running in SIZES:
        for engine in ("WebKitGTK", "Chromium"):
            runs = []
            for _ in range(a.runs):
                runs.append(webkit(a.driver, program, count, running) if engine == "WebKitGTK"
                            else chromium(dist, count, running))
            results[(engine, count)] = runs
            print("%s %d: %s" % (engine, count, json.dumps(runs)), file=sys.stderr)
    print("| engine | downloads | " + " | ".join(FIGURES) + " |")
    print("|---|---|" + "---|" * len(FIGURES))
    for (engine, count), runs in results.items():
        cells = []
        for name in FIGURES:
            values = [r[name] for r in runs if name in r]
            cells.append("%.1f" % statistics.median(values) if values else "-")
        print("| %s | %d | %s |" % (engine, count, " | ".join(cells)))


if __name__ == "__main__":
    main()
