"""The default least-squares run (20 starts, intervals) of two builds, side by side.

On the bundled example and on `--copies` noisy copies of it (Gaussian noise of `--noise` V on
every record, seeds 1..copies), each build runs the fit once per dataset with `--jobs`; with
`--callgrind` under valgrind's callgrind as well, whose instruction count (Ir) of the whole
process is the figure for the A/B (the machine is shared: wall times move by tens of percent,
instruction counts by well under one). Prints per dataset the simulations, the instructions
where measured, the best F and, per parameter, how far B's interval ends lie from A's in A's
half-widths; then the checks: the same best F (to 1e-6 relative, or both below 1e-20) and
every interval end within 5 % of its half-width (ends of a noise-free fit, whose half-widths
are rounding, excluded).

    python3 bench/fit_work_ab.py A/app/cellfit B/app/cellfit [--callgrind] [--jobs 1]

Further options after `--` go to every fit.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from noisy_fits import ROOT, write_noisy_voltages  # noqa: E402

EXAMPLE = os.path.join(ROOT, "examples", "flowcell")


def run(program, data, options, callgrind):
    """Runs the fit in a scratch copy of `data`; returns (report, instructions or None)."""
    work = tempfile.mkdtemp(prefix="fit_work_ab_")
    try:
        shutil.copytree(data, work, dirs_exist_ok=True)
        command = [program, "--least-squares"] + options
        if callgrind:
            command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=cg.out"] + command
        subprocess.run(command, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(work, "Estimation report.json")) as f:
            report = json.load(f)
        instructions = None
        if callgrind:
            with open(os.path.join(work, "cg.out")) as f:
                match = re.search(r"^summary:\s+(\d+)", f.read(), re.M)
            instructions = int(match.group(1)) if match else None
        return report, instructions
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--noise", type=float, default=1e-3)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("rest", nargs="*")
    args = parser.parse_args()
    args.a, args.b = os.path.abspath(args.a), os.path.abspath(args.b)
    options = ["--jobs", str(args.jobs)] + args.rest

    scratch = tempfile.mkdtemp(prefix="fit_work_data_")
    datasets = [("example", EXAMPLE)]
    for seed in range(1, args.copies + 1):
        target = os.path.join(scratch, "noisy%d" % seed)
        shutil.copytree(EXAMPLE, target)
        write_noisy_voltages(os.path.join(EXAMPLE, "Voltage data.txt"),
                             os.path.join(target, "Voltage data.txt"), random.Random(seed),
                             args.noise)
        datasets.append(("noisy %d" % seed, target))

    failures = []
    ratios = []
    print("| data | A sims | B sims | A Ir | B Ir | B/A | A best F | B best F | "
          "largest end shift / half-width | B verdicts not A's |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for name, data in datasets:
        a, ia = run(args.a, data, options, args.callgrind)
        b, ib = run(args.b, data, options, args.callgrind)
        fa, fb = a["best"]["F"], b["best"]["F"]
        same_f = (fa < 1e-20 and fb < 1e-20) or abs(fa - fb) <= 1e-6 * abs(fa)
        if not same_f:
            failures.append("%s: best F %.6g against %.6g" % (name, fb, fa))
        shift = 0.0
        verdicts = []
        for pa, pb in zip(a["parameters"], b["parameters"]):
            ea, eb = pa.get("interval95_x"), pb.get("interval95_x")
            if pa["verdict"] != pb["verdict"]:
                verdicts.append("%s: %s" % (pb["name"], pb["verdict"]))
            if not ea or not eb or fa < 1e-20:
                continue
            half = 0.5 * (ea[1] - ea[0])
            if half <= 0.0:
                continue
            s = max(abs(eb[0] - ea[0]), abs(eb[1] - ea[1])) / half
            shift = max(shift, s)
            if s > 0.05:
                failures.append("%s: %s ends [%.8g, %.8g] against [%.8g, %.8g]" %
                                (name, pa["name"], eb[0], eb[1], ea[0], ea[1]))
        ratio = ib / ia if ia and ib else b["simulations"] / a["simulations"]
        ratios.append(ratio)
        print("| %s | %d | %d | %s | %s | %.3f | %.6g | %.6g | %.3f | %s |" %
              (name, a["simulations"], b["simulations"], "%.3g" % ia if ia else "-",
               "%.3g" % ib if ib else "-", ratio, fa, fb, shift, "; ".join(verdicts) or "-"))
    shutil.rmtree(scratch)
    ratios.sort()
    median = ratios[len(ratios) // 2] if len(ratios) % 2 else 0.5 * (
        ratios[len(ratios) // 2 - 1] + ratios[len(ratios) // 2])
    print("median B/A %.3f, largest %.3f (%s)" %
          (median, ratios[-1], "instructions" if args.callgrind else "simulations"))
    for f in failures:
        print("CHECK FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
