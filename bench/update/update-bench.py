#!/usr/bin/env python3
"""The full update of the embedded container on the instant virtual instrument, timed.

Runs ostrel3-update-cli --virtual[=huge-buffer] --instant --yes --trace FILE a few times for
each message buffer size (4 KB: the normal instrument; 48 KB: an instrument reporting more,
capped by the port at 49,152 bytes) and reports, per size, the medians over the runs of:

  wall      the whole run of the program, start to exit
  cpu       user + system time of the program (all its threads)
  exch      exchanges: replies from the instrument (each ends one request/answer pair)
  data ms   the data phase: transfer begin out -> its end acknowledgement in
  data exch exchanges in the data phase (begin, data blocks, end)
  turnaround  host time from a reply in to the next request out, median and p99 (pooled
            over the runs), in microseconds; the fixed 50 ms pause after the last erase is
            left out, it is a wait the instrument asks for

The timestamps are the wire log's, taken where the USB manager meets the backend: an OUT
when the host hands the bytes over, an IN when they arrive.
The fixed waits (250 ms device-scan debounce per bus change, 50 ms opening grace, the 50 ms
pause) set a floor of about a second for a whole update with two reboots.

Usage: update-bench.py [--cli PATH] [--runs N]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

IT, UI, CTRL = 2, 6, 7
REPLIES = {IT: {1, 3, 5, 7, 9, 11}, UI: {1, 3, 5}, CTRL: {1, 3, 7, 9}}
SIZES = [("4 KB", "normal"), ("48 KB", "huge-buffer")]
TARGETS = {"turnaround median": 100.0, "turnaround p99": 1000.0, "4 KB data phase": 50.0}


def parse(trace):
    """[(ms, direction, protocol, message id)] for every frame of the wire log."""
    frames = []
    with open(trace) as f:
        for line in f:
            ms, direction, data = line.split(" ", 2)
            data = data.strip()
            protocol = int(data[8:16], 16) if len(data) >= 32 else -1
            message = int(data[24:32], 16) if len(data) >= 32 else -1
            frames.append((float(ms), direction, protocol, message))
    return frames


def analyse(frames):
    replies = [k for k, f in enumerate(frames) if f[1] == "IN" and f[3] in REPLIES.get(f[2], ())]
    begin = next(f[0] for f in frames if f[1] == "OUT" and f[2] == IT and f[3] == 2)
    end_index = next(k for k, f in enumerate(frames) if f[1] == "IN" and f[2] == IT and f[3] == 7)
    end = frames[end_index][0]
    data_exchanges = sum(1 for k in replies if begin <= frames[k][0] <= end and frames[k][2] == IT)
    last_erase = max(k for k, f in enumerate(frames) if f[1] == "IN" and f[2] == IT and f[3] == 9)
    turnarounds = []
    for k in replies:
        if k == last_erase:
            continue
        nxt = next((f for f in frames[k + 1:] if f[1] == "OUT"), None)
        if nxt is not None:
            turnarounds.append((nxt[0] - frames[k][0]) * 1000.0)
    return {"exch": len(replies), "data ms": end - begin, "data exch": data_exchanges,
            "turnarounds": turnarounds}


def run_once(cli, scenario, trace):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run([cli, "--virtual=" + scenario, "--instant", "--yes", "--trace", trace],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{scenario}: exit {done.returncode}\n{done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result = analyse(parse(trace))
    result.update({"wall": wall, "cpu": cpu})
    return result


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", default=os.path.join(here, "..", "..", "build", "cli", "ostrel3-update-cli"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.access(args.cli, os.X_OK):
        sys.exit(f"no program at {args.cli} (build it, or give --cli)")

    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, scenario in SIZES:
            runs = [run_once(args.cli, scenario, os.path.join(tmp, f"{scenario}-{k}.log"))
                    for k in range(args.runs)]
            pooled = [t for r in runs for t in r["turnarounds"]]
            rows[label] = {
                "wall": statistics.median(r["wall"] for r in runs),
                "cpu": statistics.median(r["cpu"] for r in runs),
                "exch": statistics.median(r["exch"] for r in runs),
                "data ms": statistics.median(r["data ms"] for r in runs),
                "data exch": statistics.median(r["data exch"] for r in runs),
                "median": statistics.median(pooled),
                "p99": percentile(pooled, 99),
            }

    print(f"ostrel3-update-cli, instant virtual instrument, median of {args.runs} runs")
    print(f"{'buffer':<7} {'wall s':>7} {'cpu s':>6} {'exch':>5} {'data ms':>8} {'data exch':>9} "
          f"{'turn med us':>11} {'turn p99 us':>11}")
    for label, r in rows.items():
        print(f"{label:<7} {r['wall']:>7.3f} {r['cpu']:>6.3f} {r['exch']:>5.0f} {r['data ms']:>8.2f} "
              f"{r['data exch']:>9.0f} {r['median']:>11.1f} {r['p99']:>11.1f}")
    checks = [("turnaround median", max(r["median"] for r in rows.values()), "us"),
              ("turnaround p99", max(r["p99"] for r in rows.values()), "us"),
              ("4 KB data phase", rows["4 KB"]["data ms"], "ms")]
    for name, value, unit in checks:
        verdict = "ok" if value <= TARGETS[name] else "OVER"
        print(f"target {name} <= {TARGETS[name]:g} {unit}: {value:.1f} {unit} {verdict}")


if __name__ == "__main__":
    main()
