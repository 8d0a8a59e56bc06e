#!/usr/bin/env python3
"""Measures the misfit warnings of the least-squares report: how often they come on clean data,
and how often the far-worse-experiment warning finds a bad experiment in a set of three.

1. False alarms. Data simulated by the model (cellfit-simulate) at three truths and currents
   (the bundled examples at 0.02 A and 0.05 A, and a third truth at 0.035 A), with Gaussian
   noise of 1 mV and of 0.3 mV on every voltage, one noise seed each, --seeds seeds. Each is
   fitted alone; a run "alarms" when its report holds any warning of the misfit diagnostics
   (rmse_above_noise, systematic_residuals, outliers) or far_above_others. Required: at most
   1 in 20 per case. Runs with a parameter on a bound (on_bound) are counted apart: that
   warning states a fact of the estimate (at one current the resistance is loosely determined,
   and its estimate lies on 0 whenever the unconstrained one would lie below), not a misfit.
2. Power. The three experiments at 1 mV noise fitted jointly, with one of them (each in turn)
   offset by 10 mV and by 30 mV: the share of runs whose far_above_others warning names the
   offset experiment, and the share in which any warning names it.

    bench/misfit_diagnostics.py [--program build/release/app/cellfit] [--seeds 20]
                                [--starts 20] [--jobs 6]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from noisy_fits import ROOT

EXAMPLES = os.path.join(ROOT, "examples")
DATA = "Voltage data.txt"
CONDITIONS = "Experimental conditions.txt"
DIAGNOSTICS = {"rmse_above_noise", "systematic_residuals", "outliers", "far_above_others"}
# The third experiment: its own truth and current, intervals that keep the steps inside their
# records.
THIRD_TRUTH = ["11.0", "12.4", "1.34", "20.5", "0.25"]
THIRD_CONDITIONS = "0.035\n12.0\n13.0\n196\n"


def read_voltages(path):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0].split()[0])
    return [tuple(float(v) for v in line.split()[:2]) for line in lines[1:count + 1]]


def write_voltages(path, records):
    with open(path, "w") as f:
        f.write("%d\n" % len(records))
        for charge, discharge in records:
            f.write("%.15e %.15e\n" % (charge, discharge))


def noisy(records, rng, noise, offset=0.0):
    # A step that ended early is padded with 0 in the file; the padding stays 0.
    def add(v):
        return v + offset + rng.gauss(0.0, noise) if v != 0.0 else 0.0
    return [(add(c), add(d)) for c, d in records]


def make_sources(program_dir, work):
    """The three clean experiments: (name, directory)."""
    third = os.path.join(work, "clean-0.035A")
    os.makedirs(third)
    shutil.copy(os.path.join(EXAMPLES, "flowcell", "daeinput.txt"), third)
    with open(os.path.join(third, CONDITIONS), "w") as f:
        f.write(THIRD_CONDITIONS)
    subprocess.run([os.path.join(program_dir, "..", "tools", "cellfit-simulate",
                                 "cellfit-simulate"), "--voltage-data", "--output",
                    os.devnull] + THIRD_TRUTH, cwd=third, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [("0.02A", os.path.join(EXAMPLES, "flowcell")),
            ("0.05A", os.path.join(EXAMPLES, "flowcell-0.05A")),
            ("0.035A", third)]


def fit(program, directory, arguments):
    run = subprocess.run([program, "--least-squares"] + arguments, cwd=directory,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if run.returncode not in (0, 2):
        raise RuntimeError("cellfit %s ended with status %d" % (" ".join(arguments),
                                                               run.returncode))
    with open(os.path.join(directory, "Estimation report.json")) as f:
        return json.load(f)


def setup(work, name, source, records):
    target = os.path.join(work, name)
    os.makedirs(target)
    shutil.copy(os.path.join(source, CONDITIONS), target)
    write_voltages(os.path.join(target, DATA), records)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "app",
                                                          "cellfit"))
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    common = ["--starts", str(args.starts), "--jobs", str(args.jobs)]
    ok = True
    with tempfile.TemporaryDirectory(prefix="cellfit-misfit-") as base:
        sources = make_sources(os.path.dirname(program), base)
        clean = {name: read_voltages(os.path.join(d, DATA)) for name, d in sources}

        print("1. False alarms on clean data, fitted alone (%d seeds each):" % args.seeds)
        for noise in (1e-3, 3e-4):
            for case, (name, source) in enumerate(sources):
                alarms = []
                on_bound = []
                for seed in range(1, args.seeds + 1):
                    rng = random.Random("%d %d %g" % (seed, case, noise))
                    with tempfile.TemporaryDirectory(dir=base) as work:
                        for f in ("bounds.txt", "guess.txt", "daeinput.txt"):
                            shutil.copy(os.path.join(EXAMPLES, "flowcell", f), work)
                        shutil.copy(os.path.join(source, CONDITIONS), work)
                        write_voltages(os.path.join(work, DATA), noisy(clean[name], rng, noise))
                        report = fit(program, work, common)
                    codes = [w["code"] for w in report["warnings"] if w["code"] in DIAGNOSTICS]
                    if codes:
                        alarms.append((seed, codes))
                    if any(w["code"] == "on_bound" for w in report["warnings"]):
                        on_bound.append(seed)
                rate = len(alarms) / args.seeds
                ok = ok and rate <= 1.0 / 20.0
                print("   %-7s noise %.1f mV: %d of %d runs with a misfit warning %s; %d with a "
                      "parameter on a bound" % (name, 1000 * noise, len(alarms), args.seeds,
                                                "" if not alarms else alarms, len(on_bound)),
                      flush=True)

        print()
        print("2. Power of the far-worse test, three experiments at 1 mV, one offset:")
        for offset in (0.010, 0.030):
            named = 0
            any_named = 0
            wrong = 0
            runs = 0
            for bad in range(3):
                for seed in range(1, args.seeds // 2 + 1):
                    rng = random.Random(7919 * seed + bad)
                    with tempfile.TemporaryDirectory(dir=base) as work:
                        for f in ("bounds.txt", "guess.txt", "daeinput.txt"):
                            shutil.copy(os.path.join(EXAMPLES, "flowcell", f), work)
                        dirs = []
                        for k, (name, source) in enumerate(sources):
                            dirs.append(setup(work, name, source, noisy(
                                clean[name], rng, 1e-3, offset if k == bad else 0.0)))
                        arguments = common[:]
                        for name, _ in sources:
                            arguments += ["--experiment", name]
                        report = fit(program, work, arguments)
                    runs += 1
                    label = "experiment %d (%s)" % (bad + 1, sources[bad][0])
                    far = [w for w in report["warnings"] if w["code"] == "far_above_others"]
                    named += any(label in w["message"] for w in far)
                    any_named += any(label in w["message"] for w in report["warnings"])
                    wrong += any(label not in w["message"] for w in far)
            print("   offset %2.0f mV: far-worse names the offset experiment in %d of %d runs "
                  "(%.0f %%); some warning names it in %d (%.0f %%); far-worse names a good "
                  "one in %d" % (1000 * offset, named, runs, 100.0 * named / runs, any_named,
                                 100.0 * any_named / runs, wrong), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
