#!/usr/bin/env python3
"""An adversarial end-to-end check of `cellfit --least-squares` on data it was not tuned to.

Data are made with cellfit-simulate at a fine tolerance (rtol 1e-10, atol 1e-12, records
placed as cellfit-prepare places them, see validate_intervals.py) at truths spread over the
bundled bounds and currents 0.01 to 0.05 A, and fitted at the bundled tolerance from the
bundled guess inside the bundled bounds. Besides clean data (noise 0, 0.3, 1 and 2 mV) the
campaign feeds effects the model lacks or inputs that are wrong: a constant offset of 2 and of
10 mV, a slow linear drift (4 mV over the cycle), two records with a decimal comma ("1,5 1,4",
read as 1 V and 5 V), noise of 10 mV, a discharge truncated after 70 % of its records (the rest
zero-padded), bounds that exclude the truth (E0 held above it), and a guess far off (a corner
of the box).

Each run is classified:
  (a) right and honest: exit 0, no warning, the truth inside every reported 95 % interval;
  (a') a statistical miss: as (a), but a truth outside an interval by at most 3 half-widths
       (5 % of the parameter cases are expected to);
  (b) honestly flagged: a warning, a verdict other than "determined", or exit status 2;
  (r) refused: exit status 1 with a clear error and no result (a guess the cycle cannot be
       simulated at);
  (c) CONFIDENTLY WRONG: exit 0, no warning, every verdict "determined", and the truth outside
       an interval by more than 3 of its half-widths.
For effects the model can absorb (an offset moves E0 by about 1 % per 13.5 mV), (c) means
that the data themselves cannot tell: no residual test can see an effect that a parameter
takes up exactly. Also checked on every run: exit 0 exactly when the report says converged,
the console's F, exit line and warnings agree with the JSON; and on a few runs that --jobs 1
and --jobs 8 write the same result files (the report without its timing fields).

    bench/validate_end_to_end.py [--build build/release] [--parallel 3] [--jobs 2] [--keep DIR]

Keep --parallel times --jobs near the cores you may use (6 by default). Prints one line per
run and the classification table; exit status 0 when no run is in class (c) outside the
absorbable effects and every consistency check holds, 1 otherwise.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_intervals import EXAMPLE, LOWER, UPPER, NAMES, simulate_dataset, write  # noqa: E402

# Effects whose class (c) is a limit of the data, not a fault: E0 takes up a constant offset
# almost exactly, and a drift of 2 mV within a step under 1 mV of noise lies at the documented
# power of the systematic-residual test (about 64 %), its mean being an offset again.
ABSORBABLE = {"offset 2 mV", "offset 10 mV", "drift"}
FLOOR_ERROR = 1e-6


def latin_truths(count, rng):
    """count truths of a Latin hypercube over the bounds (margins of 5 % kept) and currents."""
    columns = []
    for _ in range(6):
        strata = list(range(count))
        rng.shuffle(strata)
        columns.append([(k + rng.random()) / count for k in strata])
    truths = []
    for i in range(count):
        x = [LOWER[j] + (0.05 + 0.9 * columns[j][i]) * (UPPER[j] - LOWER[j]) for j in range(5)]
        truths.append((x, 0.01 + 0.04 * columns[5][i]))
    return truths


def read_records(path):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0].split()[0])
    return [[float(v) for v in line.split()[:2]] for line in lines[1:count + 1]]


def write_records(path, records, raw=None):
    raw = raw or {}
    out = [str(len(records))]
    for i, (c, d) in enumerate(records):
        out.append(raw.get(i, "%.15e %.15e" % (c, d)))
    write(path, "\n".join(out) + "\n")


def perturb(directory, effect, noise, seed, truth):
    """Applies noise and the effect to the copy in directory."""
    if effect.startswith("guess far off"):
        # The far side of the box in every parameter; the second try comes closer, since at
        # a corner of the box the cycle often cannot be simulated (the run refuses it).
        near = 0.25 if effect.endswith("again") else 0.1
        far = [LOWER[j] + (near if truth[j] > 0.5 * (LOWER[j] + UPPER[j]) else 1.0 - near) *
               (UPPER[j] - LOWER[j]) for j in range(5)]
        write(os.path.join(directory, "guess.txt"), "".join("%r\n" % v for v in far))
        if effect.endswith("again"):
            return
    rng = random.Random(seed)
    path = os.path.join(directory, "Voltage data.txt")
    records = read_records(path)
    n = len(records)
    raw = {}
    sigma = 0.010 if effect == "noise 10 mV" else noise
    records = [[c + rng.gauss(0.0, sigma) if sigma > 0 else c,
                d + rng.gauss(0.0, sigma) if sigma > 0 else d] for c, d in records]
    if effect.startswith("offset"):
        shift = 1e-3 * float(effect.split()[1])
        records = [[c + shift, d + shift] for c, d in records]
    elif effect == "drift":
        # 4 mV over the whole cycle: 0 to 2 mV over the charge, 2 to 4 mV over the discharge.
        records = [[c + 2e-3 * i / n, d + 2e-3 + 2e-3 * i / n] for i, (c, d) in enumerate(records)]
    elif effect == "decimal comma":
        for i in (n // 3, (2 * n) // 3):
            raw[i] = "1,5 1,4"
    elif effect == "truncated discharge":
        cut = int(0.7 * n)
        records = [[c, d if i < cut else 0.0] for i, (c, d) in enumerate(records)]
    elif effect == "bounds exclude truth":
        lo = min(truth[2] + 0.05, 1.55)
        write(os.path.join(directory, "bounds.txt"),
              "5\n8.0 16.0\n8.0 16.0\n%.4f 1.6\n17.0 23.0\n0.0 1.0\n" % lo)
        guess = [10.5, 13.0, min(lo + 0.02, 1.58), 21.0, 0.5]
        write(os.path.join(directory, "guess.txt"), "".join("%r\n" % v for v in guess))
    write_records(path, records, raw)


def run_fit(program, data_directory, case, jobs, keep):
    label, truth, current, noise, seed, effect = case
    d = tempfile.mkdtemp(prefix="cellfit-e2e-", dir=keep)
    for name in ("bounds.txt", "guess.txt", "daeinput.txt"):
        shutil.copy(os.path.join(EXAMPLE, name), d)
    for name in ("Voltage data.txt", "Experimental conditions.txt"):
        shutil.copy(os.path.join(data_directory, name), d)
    perturb(d, effect, noise, seed, truth)
    results = {}
    for j in jobs:
        run = subprocess.run([program, "--least-squares", "--jobs", str(j)], cwd=d,
                             capture_output=True, text=True)
        if effect == "guess far off" and run.returncode == 1 and "at the guess" in run.stdout:
            perturb(d, effect + " again", noise, seed, truth)
            run = subprocess.run([program, "--least-squares", "--jobs", str(j)], cwd=d,
                                 capture_output=True, text=True)
        path = os.path.join(d, "Estimation report.json")
        report = json.load(open(path)) if os.path.exists(path) else None
        csv = open(os.path.join(d, "Estimated parameters.csv")).read() if report else None
        results[j] = (run.returncode, run.stdout, report, csv)
    if keep is None:
        shutil.rmtree(d)
    return d, results


def strip_timing(report):
    text = json.dumps(report, sort_keys=True)
    report = json.loads(text)
    for key in ("seconds", "cpu_seconds"):
        report.pop(key, None)
    report.get("run", {}).pop("finished_at", None)
    if "design" in report and isinstance(report["design"], dict):
        report["design"].pop("seconds", None)
    return report


def consistency(status, console, report):
    """The console and the JSON agree; exit 0 exactly when the best point converged."""
    problems = []
    if report is None:
        if status == 1:
            # A refusal names its cause on the console and writes nothing: not a fault.
            return []
        return ["no report (exit %d)" % status]
    best = report["best"]
    if (status == 0) != bool(best["converged"]):
        problems.append("exit %d but converged %s" % (status, best["converged"]))
    m = re.search(r"Objective Function:\s+(\S+)", console)
    if not m or abs(float(m.group(1).replace("D", "E")) - best["F"]) > 1e-12 * max(best["F"], 1e-300):
        problems.append("console F %s, JSON F %r" % (m.group(1) if m else "missing", best["F"]))
    for w in report["warnings"]:
        if w["message"].splitlines()[0] not in console:
            problems.append("warning %s not on the console" % w["code"])
    return problems


def classify(truth, status, report):
    """Returns (class, worst miss in half-widths, parameter of that miss)."""
    if report is None:
        return ("r" if status == 1 else "b"), 0.0, "-"
    worst, name = 0.0, "-"
    for j, p in enumerate(report["parameters"]):
        lo, hi = p["interval95_x"] or (None, None)
        if lo is None:
            continue
        half = max(0.5 * (hi - lo), 1e-300)
        error = max(lo - truth[j], truth[j] - hi, 0.0)
        # Below 1e-6 in x (1 uV of E0, 1e-6 relative in a rate constant) an error is the
        # integrator's, at whatever multiple of a floor-sized interval.
        miss = error / half if error > FLOOR_ERROR else 0.0
        if miss > worst:
            worst, name = miss, NAMES[j]
    return classify_with(truth, status, report, worst, name)


def wrong_determined(truth, report):
    """Parameters whose verdict is "determined" in a run with no warning, the truth more than
    3 half-widths outside their interval: confidently wrong in that parameter, whatever the
    verdicts of the others say."""
    if report is None or report["warnings"]:
        return []
    wrong = []
    for j, p in enumerate(report["parameters"]):
        lo, hi = p["interval95_x"] or (None, None)
        if lo is None or p["verdict"] != "determined":
            continue
        error = max(lo - truth[j], truth[j] - hi, 0.0)
        if error > FLOOR_ERROR and error > 1.5 * (hi - lo):
            wrong.append(NAMES[j])
    return wrong


def classify_with(truth, status, report, worst, name):
    flagged = status != 0 or report["warnings"] or any(
        p["verdict"] != "determined" for p in report["parameters"])
    if flagged:
        return "b", worst, name
    if worst == 0.0:
        return "a", worst, name
    return ("c" if worst > 3.0 else "a'"), worst, name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(EXAMPLE), "..", "build", "release"))
    parser.add_argument("--parallel", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--truths", type=int, default=8)
    parser.add_argument("--keep", default=None, help="keep each run's directory under DIR")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "app", "cellfit")
    simulate = os.path.join(build, "tools", "cellfit-simulate", "cellfit-simulate")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    rng = random.Random(20261226)
    ok = True
    with tempfile.TemporaryDirectory(prefix="cellfit-e2e-data-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel) as pool:
        truths = []
        attempt = 0
        while len(truths) < args.truths and attempt < 5:
            for x, current in latin_truths(args.truths, rng):
                if len(truths) == args.truths:
                    break
                d = os.path.join(work, "truth-%d" % len(truths))
                os.makedirs(d)
                if simulate_dataset(simulate, d, x, current):
                    truths.append((x, current, d))
                else:
                    shutil.rmtree(d)
            attempt += 1
        cases = []
        noises = [0.3e-3, 1e-3, 2e-3]
        for t, (x, current, d) in enumerate(truths):
            label = "T%d" % (t + 1)
            cases.append(((label, x, current, 0.0, 0, "clean"), d))
            for k, noise in enumerate(noises):
                cases.append(((label, x, current, noise, 100 * t + k + 1, "clean"), d))
        effects = ["offset 2 mV", "offset 10 mV", "drift", "decimal comma", "noise 10 mV",
                   "truncated discharge", "bounds exclude truth", "guess far off"]
        for t, (x, current, d) in enumerate(truths[:4]):
            for k, effect in enumerate(effects):
                cases.append((("T%d" % (t + 1), x, current, 1e-3, 1000 + 10 * t + k, effect), d))
        # --jobs 1 against --jobs 8 on the first clean noisy case of the first three truths.
        compared = {4 * t + 2 for t in range(min(3, len(truths)))}
        futures = [pool.submit(run_fit, program, d, case, [1, 8] if i in compared else [args.jobs],
                               args.keep) for i, (case, d) in enumerate(cases)]
        table = {}
        print("%-4s %6s %-22s %5s %4s  %-9s %4s %6s  %-5s %s" %
              ("case", "I / A", "effect", "noise", "exit", "F", "warn", "miss", "class", "notes"))
        for i, ((case, _), future) in enumerate(zip(cases, futures)):
            label, truth, current, noise, seed, effect = case
            directory, results = future.result()
            j = min(results)
            status, console, report, csv = results[j]
            cls, worst, name = classify(truth, status, report)
            notes = consistency(status, console, report)
            if len(results) > 1:
                same = all(strip_timing(r[2]) == strip_timing(report) and r[3] == csv and r[0] == status
                           for r in results.values() if r[2] is not None)
                notes.append("jobs 1 = jobs 8" if same else "JOBS 1 AND 8 DIFFER")
                ok = ok and same
            ok = ok and not any(n for n in notes if n != "jobs 1 = jobs 8")
            if cls == "c" and effect not in ABSORBABLE:
                ok = False
            codes = ",".join(sorted({w["code"] for w in report["warnings"]})) if report else "-"
            if report:
                undetermined = [p["name"] for p in report["parameters"] if p["verdict"] != "determined"]
                if undetermined:
                    codes += " verdicts:" + ",".join(undetermined)
            if cls in ("c", "a'"):
                notes.append("%s off by %.1f half-widths; x = %s" %
                             (name, worst, " ".join("%.4f" % v for v in truth)))
            if args.keep:
                notes.append(directory)
            f = report["best"]["F"] if report else float("nan")
            print("%-4s %6.4f %-22s %5.1f %4d  %9.2e %4s %6.1f  %-5s %s %s" %
                  (label, current, effect, 1e3 * (0.010 if effect == "noise 10 mV" else noise),
                   status, f, len(report["warnings"]) if report else "-", worst, cls, codes,
                   "; ".join(notes)))
            key = effect if effect != "clean" else ("clean, noise-free" if noise == 0 else "clean, noisy")
            table.setdefault(key, {}).setdefault(cls, 0)
            table[key][cls] += 1
            wrong = wrong_determined(truth, report)
            if wrong:
                table[key]["p"] = table[key].get("p", 0) + 1
                if cls != "c":
                    print("     %s: verdict 'determined', no warning, truth > 3 half-widths outside" %
                          ",".join(wrong))
        print()
        print("%-22s %5s %5s %5s %5s %5s   %s" % ("data", "(a)", "(a')", "(b)", "(r)", "(c)",
                                             "runs with a 'determined' parameter > 3 half-widths off"))
        for key, counts in table.items():
            print("%-22s %5d %5d %5d %5d %5d   %d" % (key, counts.get("a", 0), counts.get("a'", 0),
                                                   counts.get("b", 0), counts.get("r", 0),
                                                   counts.get("c", 0), counts.get("p", 0)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
