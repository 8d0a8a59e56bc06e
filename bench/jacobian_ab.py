#!/usr/bin/env python3
"""The fit's Jacobian from sensitivities (the default, with the bound round and the short
projected search) against the fit as it was (`--jacobian fd`), A/B in one run, interleaved.

On the bundled example and on `--copies` noisy copies of it (Gaussian noise of `--noise` V on
every record, seeds 1..copies), each path runs `--repeats` times on one thread and on
`--jobs` threads. Per path and dataset it prints: the starts that reach the global minimum
(F within 0.1 % of the best F either path found, or below 1e-15 on noise-free data), the
best F, the median simulations per start, the median simulation-equivalents per start and
their total over the starts (a cycle with sensitivities counted as `--augmented-cost` plain
cycles; measure it with build/bench/bench/sensitivity_bench --benchmark_filter=Ratio), the
median wall
time on one thread and on `--jobs`, and the largest RSS.

    python3 bench/jacobian_ab.py [--program build/release/app/cellfit] [--copies 5]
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
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--augmented-cost", type=float, default=2.3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="cellfit-jacobian-ab-")
    example = os.path.join(ROOT, "examples", "flowcell")
    datasets = [("example", None)] + [("noise seed %d" % s, s) for s in range(1, args.copies + 1)]
    print("%-14s %-13s %7s %11s %9s %9s %9s %8s %8s %7s" %
          ("dataset", "path", "global", "best F", "sims/st", "equiv/st", "equiv", "1 job s",
           "%d jobs s" % args.jobs, "RSS MB"))
    for name, seed in datasets:
        directory = os.path.join(work, name.replace(" ", "_"))
        shutil.copytree(example, directory)
        if seed is not None:
            write_noisy_voltages(os.path.join(example, "Voltage data.txt"),
                                 os.path.join(directory, "Voltage data.txt"),
                                 random.Random(seed), args.noise)
        results = {p: {"walls1": [], "wallsn": [], "rss": 0, "report": None} for p in PATHS}
        for _ in range(args.repeats):
            for path, extra in PATHS.items():  # interleaved
                for jobs, key in ((1, "walls1"), (args.jobs, "wallsn")):
                    wall, rss, report = run(args.program, directory, extra, jobs)
                    results[path][key].append(wall)
                    results[path]["rss"] = max(results[path]["rss"], rss)
                    results[path]["report"] = report
        best = min(min(r["F"] for r in res["report"]["runs"]) for res in results.values())
        for path, res in results.items():
            runs = res["report"]["runs"]
            threshold = max(best * 1.001, 1e-15 if seed is None else 0.0)
            reached = sum(1 for r in runs if r["F"] <= threshold)
            sims = [r["simulations"] for r in runs]
            equiv = [r["simulations"] - r.get("sensitivity_simulations", 0) +
                     args.augmented_cost * r.get("sensitivity_simulations", 0) for r in runs]
            print("%-14s %-13s %4d/%-2d %11.4e %9.1f %9.1f %9.0f %8.3f %8.3f %7.1f" %
                  (name, path, reached, len(runs), min(r["F"] for r in runs),
                   statistics.median(sims), statistics.median(equiv), sum(equiv),
                   statistics.median(res["walls1"]), statistics.median(res["wallsn"]),
                   res["rss"] / 1024.0))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
