#!/usr/bin/env python3
"""Checks the 95 % profile-likelihood intervals of `cellfit --least-squares` on data it was
not tuned to, and that noise-free fits reach the floor.

Data are made with cellfit-simulate at a fine tolerance (rtol 1e-10, atol 1e-12) and fitted
at the bundled tolerance (1e-8, 1e-10) inside the bundled bounds from the bundled guess. Each
truth's output intervals are chosen as cellfit-prepare chooses them: NDATA = 196 records
spanning each step, so that the last record falls at the step's end (within 1e-7 of its
duration), where a step of the Jacobian can carry the end across the last output time.

Coverage: six truths spread over the bounds (the bundled one, k_a about equal to k_c, R near
its lower bound, 0.01 A, and two at 0.04 and 0.05 A), 20 noise seeds of 1 mV each. Required:
the intervals hold the truth in at least 90 % of all parameter cases and 80 % for each truth.

Floor: 30 truths of a Latin hypercube over the bounds and currents 0.01 to 0.05 A (points whose
cycle cannot be simulated are skipped, and drawn until 30 are found), noise-free. Required: at
least 28 reach the floor (F <= 1e-10, an RMSE of 10 uV, 1 % of the noise above), and every one
that does not is flagged in its report (exit status 2, not converged, or a parameter whose
verdict is not "determined").

    bench/validate_intervals.py [--build build/release] [--seeds 20] [--parallel 3]
                                [--jobs 2] [--skip-coverage] [--skip-floor]

Runs --parallel fits at a time, each on --jobs threads (keep the product near the cores you
may use). Prints the coverage table per truth and parameter, the floor table, and exit status
0 when both checks pass, 1 when one does not.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "flowcell")
NAMES = ["k_a", "k_c", "E0", "D", "R"]
RECORDS = 196
LOWER = [8.0, 8.0, 1.0, 17.0, 0.0]
UPPER = [16.0, 16.0, 1.6, 23.0, 1.0]
FLOOR = 1e-10

# (label, x, current in A)
TRUTHS = [
    ("bundled", [11.5, 12.0, 1.35, 20.0, 0.3], 0.02),
    ("k_a~k_c", [12.0, 12.1, 1.35, 20.0, 0.3], 0.02),
    ("R low", [11.0, 12.5, 1.30, 19.0, 0.02], 0.03),
    ("0.01 A", [13.0, 10.5, 1.40, 21.0, 0.5], 0.01),
    ("0.04 A", [9.5, 14.0, 1.25, 18.0, 0.8], 0.04),
    ("0.05 A", [12.5, 10.0, 1.40, 21.0, 0.2], 0.05),
]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def simulate_dataset(simulate, directory, x, current):
    """Makes directory/"Voltage data.txt" and its conditions for truth x at `current`, with the
    intervals that put record 196 at each step's end. Returns False when the cycle cannot be
    simulated there or a step does not end at its voltage limit."""
    write(os.path.join(directory, "daeinput.txt"), "6\n1\n1.0e-10\n1.0e-12\n")
    # A first pass with intervals long enough that every step ends before output 196.
    pilot = 2.5 * 21.0 * 0.02 / current
    write(os.path.join(directory, "Experimental conditions.txt"),
          "%r\n%r\n%r\n%d\n" % (current, pilot, pilot, RECORDS))
    args = [simulate, "--output", os.devnull] + ["%.17g" % v for v in x]
    run = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    if run.returncode != 0:
        return False
    ends = {}
    for line in run.stderr.splitlines():
        m = re.match(r"step (\d) \(\w+\): (\d+) outputs, .* t = (\S+) s, last IDID (-?\d+)", line)
        if m:
            ends[int(m.group(1))] = (int(m.group(2)), float(m.group(3)), int(m.group(4)))
    # The hold may end at its last output: its records are not compared.
    if len(ends) != 3 or any(idid < 0 for _, _, idid in ends.values()) or \
            ends[1][0] >= RECORDS or ends[3][0] >= RECORDS:
        return False
    charge = ends[1][1] / RECORDS * (1.0 - 1e-7)
    discharge = ends[3][1] / RECORDS * (1.0 - 1e-7)
    write(os.path.join(directory, "Experimental conditions.txt"),
          "%r\n%r\n%r\n%d\n" % (current, charge, discharge, RECORDS))
    run = subprocess.run([simulate, "--output", os.devnull, "--voltage-data"] +
                         ["%.17g" % v for v in x], cwd=directory, capture_output=True, text=True)
    return run.returncode == 0 and "IDID -" not in run.stderr


def add_noise(path, rng, noise):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0].split()[0])
    out = [str(count)]
    for line in lines[1:count + 1]:
        charge, discharge = (float(v) for v in line.split()[:2])
        out.append("%.15e %.15e" % (charge + rng.gauss(0.0, noise), discharge + rng.gauss(0.0, noise)))
    write(path, "\n".join(out) + "\n")


def fit(program, data_directory, seed, noise, jobs):
    """Fits a copy of the dataset (with noise from `seed` when noise > 0); returns the exit
    status and the report."""
    with tempfile.TemporaryDirectory(prefix="cellfit-intervals-") as d:
        for name in ("bounds.txt", "guess.txt", "daeinput.txt"):
            shutil.copy(os.path.join(EXAMPLE, name), d)
        for name in ("Voltage data.txt", "Experimental conditions.txt"):
            shutil.copy(os.path.join(data_directory, name), d)
        if noise > 0:
            add_noise(os.path.join(d, "Voltage data.txt"), random.Random(seed), noise)
        run = subprocess.run([program, "--least-squares", "--jobs", str(jobs)], cwd=d,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = os.path.join(d, "Estimation report.json")
        report = json.load(open(path)) if os.path.exists(path) else None
        return run.returncode, report


def covers(parameter, x):
    lo, hi = parameter["interval95_x"] or (None, None)
    return lo is not None and lo <= x <= hi


def coverage(args, program, simulate, pool, work):
    print("Coverage of the 95 %% intervals: %d seeds of %g V noise per truth" % (args.seeds, args.noise))
    datasets = []
    for label, x, current in TRUTHS:
        d = os.path.join(work, "truth-" + re.sub(r"\W", "_", label))
        os.makedirs(d)
        if not simulate_dataset(simulate, d, x, current):
            print("  %s: the cycle cannot be simulated at the truth" % label)
            return False
        datasets.append(d)
    jobs = {(t, s): pool.submit(fit, program, datasets[t], s, args.noise, args.jobs)
            for t in range(len(TRUTHS)) for s in range(1, args.seeds + 1)}
    print("%-9s %7s " % ("truth", "current") + " ".join("%9s" % n for n in NAMES) +
          "   all   GN 2se   verdicts not 'determined'   exit 2  replaced starts")
    total = held = 0
    passed = True
    for t, (label, x, current) in enumerate(TRUTHS):
        per = [0] * 5
        gn = 0
        cases = 0
        undetermined = {}
        exits = 0
        replaced = 0
        for s in range(1, args.seeds + 1):
            status, report = jobs[(t, s)].result()
            if report is None:
                print("  %s seed %d: no report (exit %d)" % (label, s, status))
                passed = False
                continue
            exits += status == 2
            replaced += report.get("starts_replaced", 0)
            for j, p in enumerate(report["parameters"]):
                cases += 1
                per[j] += covers(p, x[j])
                se = p["se_x"]
                gn += se is not None and abs(p["x"] - x[j]) <= 2.0 * se
                if p["verdict"] != "determined":
                    undetermined[p["name"]] = undetermined.get(p["name"], 0) + 1
        share = sum(per) / cases if cases else 0.0
        total += cases
        held += sum(per)
        passed = passed and share >= 0.80
        verdicts = ", ".join("%s %d" % kv for kv in undetermined.items()) or "-"
        print("%-9s %7.3f " % (label, current) + " ".join("%6d/%-2d" % (c, cases // 5) for c in per) +
              " %5.1f%%  %5.1f%%   %-27s %6d  %6d" % (100 * share, 100 * gn / max(cases, 1), verdicts,
                                                  exits, replaced))
    share = held / total if total else 0.0
    print("all: %d of %d parameter cases inside their interval (%.1f %%); required 90 %% overall, "
          "80 %% per truth" % (held, total, 100 * share))
    return passed and share >= 0.90


def latin_hypercube(count, rng):
    columns = []
    for _ in range(6):
        strata = list(range(count))
        rng.shuffle(strata)
        columns.append([(k + rng.random()) / count for k in strata])
    return [[columns[c][i] for c in range(6)] for i in range(count)]


def floor(args, program, simulate, pool, work):
    print("Noise-free fits on 30 Latin-hypercube truths that can be simulated (floor F <= %g)" % FLOOR)
    rng = random.Random(20240613)
    found = []
    batch = 0
    while len(found) < 30 and batch < 5:
        for u in latin_hypercube(30, rng):
            if len(found) == 30:
                break
            x = [LOWER[j] + u[j] * (UPPER[j] - LOWER[j]) for j in range(5)]
            current = 0.01 + u[5] * 0.04
            d = os.path.join(work, "lhs-%d-%d" % (batch, len(found)))
            os.makedirs(d)
            if simulate_dataset(simulate, d, x, current):
                found.append((x, current, d))
            else:
                shutil.rmtree(d)
        batch += 1
    jobs = [pool.submit(fit, program, d, 0, 0.0, args.jobs) for _, _, d in found]
    print("  #  current   x1      x2      x3      x4      x5       F            exit  replaced  flagged")
    reached = 0
    unflagged = 0
    for i, ((x, current, _), job) in enumerate(zip(found, jobs)):
        status, report = job.result()
        f = report["best"]["F"] if report else float("nan")
        ok = report is not None and f <= FLOOR
        reached += ok
        flagged = report is None or status != 0 or not report["best"]["converged"] or any(
            p["verdict"] != "determined" for p in report["parameters"])
        if not ok and not flagged:
            unflagged += 1
        print("%3d  %6.4f  " % (i + 1, current) + " ".join("%7.3f" % v for v in x) +
              "  %-12.4e %4d  %8d  %s%s" % (f, status, report.get("starts_replaced", 0) if report else 0,
                                           "yes" if flagged else "no", "" if ok else "  (above the floor)"))
    print("floor reached: %d of %d; required 28, and every other one flagged (%d not flagged)" %
          (reached, len(found), unflagged))
    return len(found) == 30 and reached >= 28 and unflagged == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--noise", type=float, default=1e-3)
    parser.add_argument("--parallel", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--skip-coverage", action="store_true")
    parser.add_argument("--skip-floor", action="store_true")
    args = parser.parse_args()
    program = os.path.join(args.build, "app", "cellfit")
    simulate = os.path.join(args.build, "tools", "cellfit-simulate", "cellfit-simulate")
    ok = True
    with tempfile.TemporaryDirectory(prefix="cellfit-validate-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel) as pool:
        if not args.skip_coverage:
            ok = coverage(args, program, simulate, pool, work) and ok
        if not args.skip_floor:
            ok = floor(args, program, simulate, pool, work) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
