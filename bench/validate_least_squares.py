#!/usr/bin/env python3
"""Checks the standard errors that `cellfit --least-squares` reports against real errors.

Adds Gaussian noise of 1 mV to both voltage columns of the bundled example (whose truth is
known), once per seed, fits each noisy dataset and counts how many parameter errors lie
within two reported standard errors. For an unbiased, linear-enough estimate about 95 % do;
the check asks for at least 90 %. Prints one row per seed and the count; exit status 0 when
the check passes, 1 when it does not.

    bench/validate_least_squares.py [--program build/release/app/cellfit] [--seeds 20]
                                    [--starts 20] [--jobs 8] [--noise 1e-3]
"""
import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

from noisy_fits import NAMES, ROOT, TRUTH, add_fit_options, write_noisy_voltages


def noisy_copy(directory, seed, noise):
    shutil.copytree(os.path.join(ROOT, "examples", "flowcell"), directory, dirs_exist_ok=True)
    path = os.path.join(directory, "Voltage data.txt")
    write_noisy_voltages(path, path, random.Random(seed), noise)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_fit_options(parser)
    args = parser.parse_args()

    print("seed  F           " + "  ".join("%-16s" % ("(%s-true)/se" % n) for n in NAMES))
    within = 0
    total = 0
    for seed in range(1, args.seeds + 1):
        with tempfile.TemporaryDirectory(prefix="cellfit-validate-") as directory:
            noisy_copy(directory, seed, args.noise)
            run = subprocess.run([args.program, "--least-squares", "--starts", str(args.starts),
                                  "--jobs", str(args.jobs)], cwd=directory,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if run.returncode not in (0, 2):
                print("seed %d: cellfit ended with status %d" % (seed, run.returncode))
                return 1
            with open(os.path.join(directory, "Estimation report.json")) as f:
                best = json.load(f)["best"]
        ratios = []
        for j in range(5):
            se = best["standard_error"][j]
            ratio = (best["x"][j] - TRUTH[j]) / se if se else math.inf
            ratios.append(ratio)
            within += abs(ratio) <= 2.0
            total += 1
        print("%4d  %.4e  " % (seed, best["F"]) + "  ".join("%-16.3f" % r for r in ratios))
    share = within / total
    print("within 2 standard errors: %d of %d (%.1f %%); required: 90 %%" % (within, total, 100 * share))
    return 0 if share >= 0.9 else 1


if __name__ == "__main__":
    sys.exit(main())
