#!/usr/bin/env python3
"""Measures the model-adequacy verdict of `cellfit --least-squares` ("describes_data" and exit
status 3 for a gross misfit) on data it was not tuned to.

1. False alarms. Three truths spread over the bounds and currents (the bundled one at 0.02 A,
   one at 0.01 A and one at 0.04 A), simulated by cellfit-simulate at a fine tolerance (rtol
   1e-10) with 196 records spanning each step, Gaussian noise of 0.5 mV and of 2 mV, --seeds
   seeds each, fitted from the bundled guess inside the bundled bounds. Required: at least
   95 % of the runs say describes_data true, and none is a gross misfit (exit status 3).
2. Misfits. On the bundled truth at 1 mV of noise (seed 1): charge and discharge columns
   swapped, one record with decimal commas ("1,5 1,4", read as 1 V and 5 V), a cell that has
   lost 5 % of its capacity (each step runs through the model's curve 5 % faster: records at
   t show the model at t / 0.95, the steps ending early and the records after the end padded
   with the last voltage), and systematic charge residuals of a protocol the model lacks (a
   smooth bump of 3 mV over the charge). Required: each says describes_data false; the swapped
   columns and the decimal comma end with exit status 3.

    bench/describes_data_campaign.py [--build build/release] [--seeds 20] [--parallel 3]
                                     [--jobs 2]

Prints a table per truth and noise level and one line per misfit; exit status 0 when both
checks pass, 1 when one does not.
"""
import argparse
import concurrent.futures
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_intervals import EXAMPLE, RECORDS, ROOT, simulate_dataset, write  # noqa: E402

TRUTHS = [
    ("bundled", [11.5, 12.0, 1.35, 20.0, 0.3], 0.02),
    ("0.01 A", [13.0, 10.5, 1.40, 21.0, 0.5], 0.01),
    ("0.04 A", [9.5, 14.0, 1.25, 18.0, 0.8], 0.04),
]
NOISES = [0.5e-3, 2e-3]
DATA = "Voltage data.txt"


def read_records(path):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0].split()[0])
    return [[float(v) for v in line.split()[:2]] for line in lines[1:count + 1]]


def write_records(path, records, own_lines=None):
    own_lines = own_lines or {}
    out = [str(len(records))]
    for i, (c, d) in enumerate(records, start=1):
        out.append(own_lines.get(i, "%.15e %.15e" % (c, d)))
    write(path, "\n".join(out) + "\n")


def with_noise(records, seed, noise):
    rng = random.Random(seed)
    return [[c + rng.gauss(0.0, noise), d + rng.gauss(0.0, noise)] for c, d in records]


def fit(program, data_directory, jobs, change):
    """Fits a copy of the dataset after change(records) -> (records, own_lines); returns the
    exit status and the report (None when none was written)."""
    with tempfile.TemporaryDirectory(prefix="cellfit-describes-") as d:
        for name in ("bounds.txt", "guess.txt", "daeinput.txt"):
            shutil.copy(os.path.join(EXAMPLE, name), d)
        for name in (DATA, "Experimental conditions.txt"):
            shutil.copy(os.path.join(data_directory, name), d)
        path = os.path.join(d, DATA)
        records, own_lines = change(read_records(path))
        write_records(path, records, own_lines)
        run = subprocess.run([program, "--least-squares", "--jobs", str(jobs)], cwd=d,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        report_path = os.path.join(d, "Estimation report.json")
        report = json.load(open(report_path)) if os.path.exists(report_path) else None
        return run.returncode, report


def largest_ratio(report):
    ratios = [s["rmse_mV"] / max(s["noise_mV"], 0.1) for e in report["experiments"]
              for s in e["steps"] if s["rmse_mV"] is not None]
    return max(ratios) if ratios else float("nan")


def false_alarms(args, program, pool, datasets):
    print("False alarms: %d seeds per truth and noise level" % args.seeds)
    jobs = {}
    for t in range(len(TRUTHS)):
        for noise in NOISES:
            for seed in range(1, args.seeds + 1):
                change = (lambda r, s=seed, n=noise: (with_noise(r, s, n), None))
                jobs[(t, noise, seed)] = pool.submit(fit, program, datasets[t], args.jobs, change)
    print("%-9s %7s %9s %6s %6s %6s  %-40s %s" % ("truth", "current", "noise/mV", "true", "false",
                                                  "exit3", "codes when false (runs)",
                                                  "largest RMSE/noise"))
    total = true_count = gross = 0
    for t, (label, _, current) in enumerate(TRUTHS):
        for noise in NOISES:
            counts = {}
            described = exits3 = runs = 0
            largest = 0.0
            for seed in range(1, args.seeds + 1):
                status, report = jobs[(t, noise, seed)].result()
                if report is None:
                    print("  %s %g mV seed %d: no report (exit %d)" % (label, 1e3 * noise, seed,
                                                                       status))
                    continue
                runs += 1
                described += report["describes_data"]
                exits3 += status == 3
                largest = max(largest, largest_ratio(report))
                for code in report["describes_data_codes"]:
                    counts[code] = counts.get(code, 0) + 1
            total += runs
            true_count += described
            gross += exits3
            codes = ", ".join("%s %d" % kv for kv in sorted(counts.items())) or "-"
            print("%-9s %7.3f %9.1f %6d %6d %6d  %-40s %.3g" % (label, current, 1e3 * noise,
                                                                described, runs - described,
                                                                exits3, codes, largest))
    share = true_count / total if total else 0.0
    print("all: %d of %d runs describes_data true (%.1f %%), %d gross misfits; required 95 %% "
          "and none" % (true_count, total, 100 * share, gross))
    return total == len(TRUTHS) * len(NOISES) * args.seeds and share >= 0.95 and gross == 0


def swapped(records):
    return [[d, c] for c, d in with_noise(records, 1, 1e-3)], None


def decimal_comma(records):
    return with_noise(records, 1, 1e-3), {120: "1,5 1,4"}


def bump(records):
    noisy = with_noise(records, 1, 1e-3)
    n = len(noisy)
    for i in range(n):
        noisy[i][0] += 3e-3 * math.sin(math.pi * i / (n - 1)) ** 2
    return noisy, None


def misfits(args, program, simulate, pool, work, datasets):
    # The faded cell: the model at t / 0.95 at record time t, i.e. the bundled truth simulated
    # with output intervals 1 / 0.95 times as long, and given the measured intervals.
    label, x, current = TRUTHS[0]
    faded = os.path.join(work, "faded")
    os.makedirs(faded)
    conditions = open(os.path.join(datasets[0], "Experimental conditions.txt")).read().split()
    charge, discharge = float(conditions[1]), float(conditions[2])
    write(os.path.join(faded, "daeinput.txt"), "6\n1\n1.0e-10\n1.0e-12\n")
    write(os.path.join(faded, "Experimental conditions.txt"),
          "%r\n%r\n%r\n%d\n" % (current, charge / 0.95, discharge / 0.95, RECORDS))
    run = subprocess.run([simulate, "--output", os.devnull, "--voltage-data"] +
                         ["%.17g" % v for v in x], cwd=faded, capture_output=True, text=True)
    if run.returncode != 0:
        print("  the faded cell cannot be simulated:", run.stderr)
        return False
    shutil.copy(os.path.join(datasets[0], "Experimental conditions.txt"), faded)
    cases = [
        ("charge and discharge columns swapped", datasets[0], swapped, 3),
        ("one record with decimal commas", datasets[0], decimal_comma, 3),
        ("5 % capacity fade", faded, lambda r: (with_noise(r, 1, 1e-3), None), None),
        ("systematic charge residuals (3 mV bump)", datasets[0], bump, None),
    ]
    jobs = [pool.submit(fit, program, d, args.jobs, change) for _, d, change, _ in cases]
    print("Misfits (bundled truth, 1 mV of noise):")
    ok = True
    for (name, _, _, status_wanted), job in zip(cases, jobs):
        status, report = job.result()
        if report is None:
            print("  %-42s no report (exit %d)" % (name, status))
            ok = False
            continue
        right = not report["describes_data"] and (status_wanted is None or status == status_wanted)
        ok = ok and right
        determined = sum(p["verdict"] == "determined" for p in report["parameters"])
        print("  %-42s exit %d  describes_data %-5s  largest RMSE/noise %7.3g  plain "
              "'determined' %d  codes %s%s" % (name, status, str(report["describes_data"]).lower(),
                                              largest_ratio(report), determined,
                                              ", ".join(report["describes_data_codes"]),
                                              "" if right else "   <- wrong"))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--parallel", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "app", "cellfit"))
    simulate = os.path.abspath(os.path.join(args.build, "tools", "cellfit-simulate", "cellfit-simulate"))
    with tempfile.TemporaryDirectory(prefix="cellfit-describes-data-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel) as pool:
        datasets = []
        for label, x, current in TRUTHS:
            d = os.path.join(work, "truth-" + "".join(c if c.isalnum() else "_" for c in label))
            os.makedirs(d)
            if not simulate_dataset(simulate, d, x, current):
                print("%s: the cycle cannot be simulated at the truth" % label)
                return 1
            datasets.append(d)
        ok = misfits(args, program, simulate, pool, work, datasets)
        ok = false_alarms(args, program, pool, datasets) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
