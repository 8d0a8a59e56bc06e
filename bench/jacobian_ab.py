#!/usr/bin/env python3
"""The least-squares fit as it now runs (sensitivity Jacobians, the bound round, the short
projected search, the search at looser tolerances, the trial after an accepted step simulated
with sensitivities) against the fit as it was (`--jacobian fd`), A/B in one run, interleaved.

On the bundled example and on `--copies` noisy copies of it (Gaussian noise of `--noise` V on
every record, seeds 1..copies), each path runs `--repeats` times on one thread and on each of
`--jobs` threads, without the intervals unless `--intervals`. Per path and dataset it prints:
the starts that reach the global minimum (F within 0.1 % of the best F either path found, or
below 1e-15 on noise-free data), the best F, the median cycles per start (of any kind), the
CPU time per start on one thread (the report's cpu_seconds over the starts, median), that time
in plain cycles ("equivalents": the fd path's CPU time over its cycles, all of them plain and
at the problem's tolerances, is one), the median wall time on one thread and on each thread
count with its parallel efficiency (one thread's time over j times j threads'), and the
largest RSS.

    python3 bench/jacobian_ab.py [--program build/release/app/cellfit] [--copies 5]
                                 [--jobs 8,15] [--repeats 3] [--intervals]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from noisy_fits import ROOT, write_noisy_voltages  # noqa: E402

PATHS = {"sensitivities": [], "fd": ["--jacobian", "fd"]}


def run(program, directory, extra, jobs):
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", program, "--least-squares", "--jobs",
                           str(jobs)] + extra, cwd=directory, capture_output=True, text=True)
    wall = time.perf_counter() - start
    rss_kb = int(proc.stderr.strip().splitlines()[-1])
    with open(os.path.join(directory, "Estimation report.json")) as f:
        report = json.load(f)
    return wall, rss_kb, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "app", "cellfit"))
    parser.add_argument("--copies", type=int, default=5)
    parser.add_argument("--noise", type=float, default=1e-3)
    parser.add_argument("--jobs", default="8,15", help="thread counts besides 1, comma-separated")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--intervals", action="store_true", help="with the profile intervals")
    args = parser.parse_args()
    job_counts = [int(j) for j in args.jobs.split(",") if j]
    extra = [] if args.intervals else ["--no-intervals"]

    work = tempfile.mkdtemp(prefix="cellfit-jacobian-ab-")
    example = os.path.join(ROOT, "examples", "flowcell")
    datasets = [("example", None)] + [("noise seed %d" % s, s) for s in range(1, args.copies + 1)]
    print("%-14s %-13s %7s %11s %8s %8s %8s %7s" %
          ("dataset", "path", "global", "best F", "cyc/st", "ms/st", "equiv/st", "1 job s") +
          "".join(" %8s %5s" % ("%d jobs" % j, "eff") for j in job_counts) + " %7s" % "RSS MB")
    totals = {p: [0.0, 0.0] for p in PATHS}
    for name, seed in datasets:
        directory = os.path.join(work, name.replace(" ", "_"))
        shutil.copytree(example, directory)
        if seed is not None:
            write_noisy_voltages(os.path.join(example, "Voltage data.txt"),
                                 os.path.join(directory, "Voltage data.txt"),
                                 random.Random(seed), args.noise)
        results = {p: {"walls": {j: [] for j in [1] + job_counts}, "cpu1": [], "rss": 0,
                       "report": None} for p in PATHS}
        for _ in range(args.repeats):
            for path, path_args in PATHS.items():  # interleaved
                for jobs in [1] + job_counts:
                    wall, rss, report = run(args.program, directory, path_args + extra, jobs)
                    res = results[path]
                    res["walls"][jobs].append(wall)
                    if jobs == 1:
                        res["cpu1"].append(report["cpu_seconds"])
                    res["rss"] = max(res["rss"], rss)
                    res["report"] = report
        best = min(min(r["F"] for r in res["report"]["runs"]) for res in results.values())
        # One plain cycle at the problem's tolerances, from the fd path of the same dataset:
        # every cycle it simulates is one.
        fd = results["fd"]
        plain = statistics.median(fd["cpu1"]) / fd["report"]["simulations"]
        for path, res in results.items():
            runs = res["report"]["runs"]
            threshold = max(best * 1.001, 1e-15 if seed is None else 0.0)
            reached = sum(1 for r in runs if r["F"] <= threshold)
            cycles = [r["simulations"] for r in runs]
            per_start = statistics.median(res["cpu1"]) / len(runs)
            wall1 = statistics.median(res["walls"][1])
            line = "%-14s %-13s %4d/%-2d %11.4e %8.1f %8.2f %8.1f %7.3f" % (
                name, path, reached, len(runs), min(r["F"] for r in runs),
                statistics.median(cycles), 1e3 * per_start, per_start / plain, wall1)
            for j in job_counts:
                wall = statistics.median(res["walls"][j])
                line += " %8.3f %5.2f" % (wall, wall1 / (j * wall))
            print(line + " %7.1f" % (res["rss"] / 1024.0))
            totals[path][0] += per_start / plain
            totals[path][1] += reached
    for path, (equiv, reached) in totals.items():
        print("mean over the datasets, %-13s equivalents per start %.1f, starts at the global "
              "minimum %.1f of 20" % (path, equiv / len(datasets), reached / len(datasets)))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
