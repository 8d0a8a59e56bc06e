#!/usr/bin/env python3
"""Two builds of the program, A/B, interleaved: the wall time of the least-squares fit and
whether both give the same result files.

On the bundled example and on `--copies` noisy copies of it (Gaussian noise of `--noise` V on
every record, seeds 1..copies), each program runs `--repeats` times per `--jobs` value, with
and without the intervals, alternating which goes first. Per case it prints the median of the
report's "seconds" for both and their difference, and checks that "Estimated parameters.csv"
and "Estimation report.json" (without its timing fields) are the same bytes for both programs
and every run and thread count of a dataset: a change of speed must not change a result.

    python3 bench/after_starts_ab.py BASELINE_PROGRAM [--program build/release/app/cellfit]
        [--jobs 8 15] [--repeats 7] [--copies 2] [--data DIR ...] [--extra "OPTIONS"]

`--data` adds directories of your own (each a complete working directory), `--extra` passes
further options to every fit (for example "--jacobian fd --starts 8 --seed 1").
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from noisy_fits import ROOT, write_noisy_voltages  # noqa: E402

TIMING = ("seconds", "cpu_seconds", "finished_at", "jobs")


def without_timing(report):
    """The report with the fields that differ from run to run (and the thread count) left
    out, in a canonical text."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in TIMING}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return json.dumps(strip(json.loads(report)), sort_keys=True)


def run(program, data, options):
    """Runs the fit in a scratch copy of `data`; returns (seconds, csv, report text)."""
    work = tempfile.mkdtemp(prefix="after_starts_ab_")
    try:
        shutil.copytree(data, work, dirs_exist_ok=True)
        subprocess.run([program, "--least-squares"] + options, cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(work, "Estimation report.json")) as f:
            report = f.read()
        with open(os.path.join(work, "Estimated parameters.csv")) as f:
            csv = f.read()
        return json.loads(report)["seconds"], csv, without_timing(report)
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "app", "cellfit"))
    parser.add_argument("--jobs", type=int, nargs="+", default=[8, 15])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--copies", type=int, default=2)
    parser.add_argument("--noise", type=float, default=1e-3)
    parser.add_argument("--data", nargs="*", default=[])
    parser.add_argument("--extra", default="")
    args = parser.parse_args()
    programs = {"A": os.path.abspath(args.baseline), "B": os.path.abspath(args.program)}

    scratch = tempfile.mkdtemp(prefix="after_starts_data_")
    example = os.path.join(ROOT, "examples", "flowcell")
    datasets = [("bundled", example)]
    for seed in range(1, args.copies + 1):
        target = os.path.join(scratch, "noisy%d" % seed)
        shutil.copytree(example, target)
        write_noisy_voltages(os.path.join(example, "Voltage data.txt"),
                             os.path.join(target, "Voltage data.txt"), random.Random(seed),
                             args.noise)
        datasets.append(("noisy %d" % seed, target))
    datasets += [(os.path.basename(os.path.normpath(d)), os.path.abspath(d)) for d in args.data]

    differ = 0
    print("%-9s %-5s %-10s %9s %9s %9s" % ("data", "jobs", "intervals", "A / s", "B / s", "B - A"))
    for name, data in datasets:
        results = set()
        for jobs in args.jobs:
            for intervals in (True, False):
                options = ["--jobs", str(jobs)] + ([] if intervals else ["--no-intervals"])
                options += args.extra.split()
                seconds = {"A": [], "B": []}
                for k in range(args.repeats):
                    for which in ("AB" if k % 2 == 0 else "BA"):
                        wall, csv, report = run(programs[which], data, options)
                        seconds[which].append(wall)
                        results.add((intervals, csv, report))
                a = statistics.median(seconds["A"])
                b = statistics.median(seconds["B"])
                print("%-9s %-5d %-10s %9.3f %9.3f %+8.3f (%+.0f %%)" %
                      (name, jobs, "yes" if intervals else "no", a, b, b - a, 100 * (b - a) / a),
                      flush=True)
        if len(results) != 2:  # one result with intervals, one without
            print("%s: the result files differ between programs, runs or thread counts" % name)
            differ += 1
    shutil.rmtree(scratch)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
