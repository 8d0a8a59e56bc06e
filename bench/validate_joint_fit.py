#!/usr/bin/env python3
"""Checks the joint fit of two experiments and the design table against real fits.

The bundled rate series (examples/flowcell at 0.02 A and examples/flowcell-0.05A, both
simulated at the known truth) gets Gaussian noise of 1 mV on every voltage, once per seed. Per
seed the script fits the 0.02 A experiment alone with `--design 0.05` (the standard errors that
a joint fit with a 0.05 A experiment is predicted to have) and then both experiments jointly.
It checks, and prints the tables behind the checks:

  1. for every seed the joint fit's standard error of R is at most 1/10 of the single fit's;
  2. at least 90 % of the joint fit's errors (5 parameters x seeds) lie within two reported
     standard errors (about 95 % would for an unbiased, linear-enough estimate);
  3. for every parameter the design's predicted standard error, averaged over the seeds, is
     within 25 % of the standard error the joint fit reports, averaged over the seeds.

Exit status 0 when all three hold, 1 otherwise.

    bench/validate_joint_fit.py [--program build/release/app/cellfit] [--seeds 20]
                                [--starts 20] [--jobs 8] [--noise 1e-3]
"""
import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

from noisy_fits import NAMES, ROOT, TRUTH, add_fit_options, write_noisy_voltages

EXAMPLES = os.path.join(ROOT, "examples")
EXPERIMENTS = ["flowcell", "flowcell-0.05A"]
DATA = "Voltage data.txt"
CONDITIONS = "Experimental conditions.txt"


def noisy_experiment(source, target, rng, noise):
    os.makedirs(target)
    shutil.copy(os.path.join(source, CONDITIONS), target)
    write_noisy_voltages(os.path.join(source, DATA), os.path.join(target, DATA), rng, noise)


def fit(program, directory, arguments):
    run = subprocess.run([program, "--least-squares"] + arguments, cwd=directory,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if run.returncode not in (0, 2):
        raise RuntimeError("cellfit %s ended with status %d" % (" ".join(arguments),
                                                               run.returncode))
    with open(os.path.join(directory, "Estimation report.json")) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_fit_options(parser)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    common = ["--starts", str(args.starts), "--jobs", str(args.jobs)]

    rows = []
    for seed in range(1, args.seeds + 1):
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="cellfit-joint-") as work:
            for name in ("bounds.txt", "guess.txt", "daeinput.txt"):
                shutil.copy(os.path.join(EXAMPLES, "flowcell", name), work)
            for name in EXPERIMENTS:
                noisy_experiment(os.path.join(EXAMPLES, name), os.path.join(work, name), rng,
                                 args.noise)
            single = fit(program, work, common + ["--experiment", EXPERIMENTS[0],
                                                  "--design", "0.05"])
            joint = fit(program, work, common + ["--experiment", EXPERIMENTS[0],
                                                 "--experiment", EXPERIMENTS[1]])
        rows.append({
            "seed": seed,
            "single_se": single["best"]["standard_error"],
            "predicted_se": single["design"]["candidates"][0]["standard_error"],
            "joint_se": joint["best"]["standard_error"],
            "joint_x": joint["best"]["x"],
            "joint_F": joint["best"]["F"],
        })
        r = rows[-1]
        print("seed %2d  joint F %.4e  se(R): single %.4g, joint %.4g (1/%.0f)" % (
            seed, r["joint_F"], r["single_se"][4], r["joint_se"][4],
            r["single_se"][4] / r["joint_se"][4]), flush=True)

    print()
    print("Errors of the joint fit in reported standard errors, (x - truth) / se:")
    print("seed  " + "  ".join("%8s" % n for n in NAMES))
    within = 0
    for r in rows:
        ratios = [(r["joint_x"][j] - TRUTH[j]) / r["joint_se"][j] for j in range(5)]
        within += sum(abs(q) <= 2.0 for q in ratios)
        print("%4d  " % r["seed"] + "  ".join("%8.3f" % q for q in ratios))
    total = 5 * len(rows)

    print()
    print("Standard errors, mean over %d seeds (1 mV noise):" % len(rows))
    print("%-4s %14s %14s %14s %14s %9s %9s" % ("", "single 0.02 A", "design +0.05", "joint",
                                              "RMS error", "design/", "single/"))
    print("%-4s %14s %14s %14s %14s %9s %9s" % ("", "(reported)", "(predicted)", "(reported)",
                                              "joint", "joint", "joint"))
    design_ok = True
    for j in range(5):
        single = statistics.mean(r["single_se"][j] for r in rows)
        predicted = statistics.mean(r["predicted_se"][j] for r in rows)
        realised = statistics.mean(r["joint_se"][j] for r in rows)
        rms = math.sqrt(statistics.mean((r["joint_x"][j] - TRUTH[j]) ** 2 for r in rows))
        design_ok = design_ok and abs(predicted / realised - 1.0) <= 0.25
        print("%-4s %14.4g %14.4g %14.4g %14.4g %9.3f %9.1f" % (
            NAMES[j], single, predicted, realised, rms, predicted / realised, single / realised))

    r_ok = all(r["joint_se"][4] <= r["single_se"][4] / 10.0 for r in rows)
    worst_r = min(r["single_se"][4] / r["joint_se"][4] for r in rows)
    share = within / total
    print()
    print("1. se(R) joint <= se(R) single / 10 for every seed: %s (smallest ratio 1/%.1f)" % (
        "yes" if r_ok else "NO", worst_r))
    print("2. within 2 standard errors: %d of %d (%.1f %%), required 90 %%: %s" % (
        within, total, 100.0 * share, "yes" if share >= 0.9 else "NO"))
    print("3. design's predicted standard errors within 25 %% of the joint fit's: %s" % (
        "yes" if design_ok else "NO"))
    return 0 if r_ok and share >= 0.9 and design_ok else 1


if __name__ == "__main__":
    sys.exit(main())
