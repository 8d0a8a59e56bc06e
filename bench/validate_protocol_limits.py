#!/usr/bin/env python3
"""The limits from the switch, checked on exports made without cellfit-prepare's assumptions.

For each seed: a truth drawn over a box around the example's, a cycle run as a cycler runs it
(charge at 20 mA to 1.7 V, hold until 1 mA, a rest of 5 to 30 min, a discharge to 1.0 V, whose
end is steep, a rest of 5 to 30 min), simulated by `cellfit-simulate --protocol` at a fine
tolerance (1e-10, 1e-12), and logged as a cycler logs it: a sample every LOG seconds from each
step's start, the switch logged as the next step's first sample (so that a step's last regular
sample lies up to one interval before its limit), no step column, Gaussian noise of 0.3 mV on
the voltage and 0.1 % on the current. The export is prepared by cellfit-prepare (the limits
estimated at each switch) and fitted by `cellfit --least-squares`; the same directory with the
true limits written into Protocol.txt is fitted the same way. Printed: per logging interval,
the RMS error of E0, R and D over the seeds, of both fits, and how often the 95 % intervals hold
the truth.

    bench/validate_protocol_limits.py [--build build/release] [--seeds 20] [--log 2 10]
        [--starts 4] [--work DIR]

Each fit runs on 2 threads with a few starts (the truth lies inside the bundled bounds; the
limits, not the search, are tested), one fit at a time: about a CPU-minute per 10 fits.
"""
import argparse
import json
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "flowcell"

CURRENT = 0.02        # A
CHARGE_END = 1.7      # V
HOLD_END = 1.0e-3     # A
DISCHARGE_END = 1.0   # V
VOLTAGE_NOISE = 0.3e-3
CURRENT_NOISE = 1.0e-3
# The truths: a box around the example's (11.5, 12.0, 1.35, 20.0, 0.3) inside the bundled
# bounds, where a discharge at 20 mA reaches 1.0 V and the rest after it lasts 30 min.
BOX = [(11.0, 12.0), (11.5, 12.5), (1.33, 1.37), (19.5, 20.5), (0.2, 0.4)]
NAMES = ["k_a", "k_c", "E0", "D", "R"]


def simulate(build, work, x, log, rest_before, rest_after):
    """Every output of the cycle: {step: [(t, y1..y7), ...]}."""
    work.mkdir(parents=True, exist_ok=True)
    shutil.copy(EXAMPLE / "daeinput.txt", work)
    (work / "daeinput.txt").write_text("6\n1\n1.0e-10\n1.0e-12\n")
    outputs = 6000
    (work / "Experimental conditions.txt").write_text(f"{CURRENT}\n{log}\n{log}\n{outputs}\n")
    lines = [f"charge_end_voltage {CHARGE_END}", f"hold_end_current {HOLD_END}",
             f"discharge_end_voltage {DISCHARGE_END}"]
    for name, duration in (("before_discharge", rest_before), ("after_discharge", rest_after)):
        # The state at the rest's start (1 ms in) and at every logging time.
        times = [1e-3] + [log * k for k in range(1, int(duration / log) + 1)]
        lines.append(f"rest {name} {duration} {len(times)}")
        lines += [f"{t:.10g} 1.0" for t in times]
    (work / "Sim.txt").write_text("\n".join(lines) + "\n")
    done = subprocess.run([str(build / "tools/cellfit-simulate/cellfit-simulate"), "--protocol",
                           "Sim.txt", "--ndata", str(outputs), "--output", "sim.csv",
                           *map(repr, x)], cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stdout + done.stderr)
    steps = {}
    for row in (work / "sim.csv").read_text().splitlines()[1:]:
        v = [float(f) for f in row.split(",")]
        steps.setdefault(int(v[0]), []).append((v[2], v[9]))
    return steps, done.stderr


def export_rows(steps, log, rest_before, rest_after, rng):
    """(t, I/A, V) samples as a cycler logs them, from the step outputs."""
    rows = []
    t0 = 0.0
    charge, hold, before, discharge, after = (steps.get(k, []) for k in (1, 2, 4, 3, 5))
    # Charge: its start (extrapolated from the first two outputs) and every regular output
    # before its root; the root (its last output) is the switch, logged as the hold's first.
    rows.append((t0, CURRENT, 2 * charge[0][1] - charge[1][1]))
    rows += [(t0 + t, CURRENT, v) for t, v in charge[:-1]]
    t0 += charge[-1][0]
    rows.append((t0, CURRENT, CHARGE_END))  # the hold starts at the charge's current
    rows += [(t0 + t, i, CHARGE_END) for t, i in hold[:-1]]
    t0 += hold[-1][0]
    rows += [(t0 + t, 0.0, v) for t, v in before]
    t0 += rest_before
    rows.append((t0, -CURRENT, 2 * discharge[0][1] - discharge[1][1]))
    rows += [(t0 + t, -CURRENT, v) for t, v in discharge[:-1]]
    t0 += discharge[-1][0]
    rows += [(t0 + t, 0.0, v) for t, v in after]
    noisy = []
    for t, i, v in rows:
        noisy.append((t, i * (1.0 + rng.gauss(0.0, CURRENT_NOISE)), v + rng.gauss(0.0, VOLTAGE_NOISE)))
    return noisy, (charge[-1][1], hold[-1][1], discharge[-1][1], discharge[-2][1])


def write_export(path, rows):
    with open(path, "w") as f:
        f.write("Test_Time(s)\tCurrent(mA)\tVoltage(V)\n")
        for t, i, v in rows:
            f.write(f"{t:.3f}\t{1e3 * i:.6f}\t{v:.6f}\n")


def with_true_limits(directory):
    lines = (directory / "Protocol.txt").read_text().splitlines()
    truth = {"charge_end_voltage": CHARGE_END, "hold_end_current": HOLD_END,
             "discharge_end_voltage": DISCHARGE_END}
    out = []
    for line in lines:
        key = line.split(" ", 1)[0]
        out.append(f"{key} {truth[key]}" if key in truth else line)
    (directory / "Protocol.txt").write_text("\n".join(out) + "\n")


def limits_of(directory):
    values = {}
    for line in (directory / "Protocol.txt").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(("_voltage", "_current")):
            values[parts[0]] = float(parts[1])
    return values


def fit(build, directory, starts):
    done = subprocess.run([str(build / "app/cellfit"), "--least-squares", "--starts", str(starts),
                           "--jobs", "2"], cwd=directory, capture_output=True, text=True)
    report = directory / "Estimation report.json"
    if not report.exists():
        raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
    return json.loads(report.read_text())


def physical(x):
    return [math.exp(-x[0]), math.exp(-x[1]), x[2], math.exp(-x[3]), x[4]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--log", type=float, nargs="+", default=[2.0, 10.0])
    parser.add_argument("--starts", type=int, default=4)
    parser.add_argument("--work", default="/tmp/cellfit-protocol-limits")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work)
    for log in args.log:
        errors = {"estimated": {n: [] for n in ("E0", "R", "D")},
                  "true": {n: [] for n in ("E0", "R", "D")}}
        covered = {"estimated": {n: 0 for n in NAMES}, "true": {n: 0 for n in NAMES}}
        limit_errors = []
        fits = 0
        for seed in range(1, args.seeds + 1):
            rng = random.Random(1000 * int(log) + seed)
            x = [lo + (hi - lo) * rng.random() for lo, hi in BOX]
            rest_before = rng.choice(range(300, 1801, 60))
            rest_after = rng.choice(range(300, 1801, 60))
            base = work / f"log{log:g}" / f"seed{seed:02d}"
            shutil.rmtree(base, ignore_errors=True)
            steps, _ = simulate(build, base / "sim", x, log, rest_before, rest_after)
            if any(k not in steps or len(steps[k]) < 3 for k in (1, 2, 3)):
                print(f"log {log:g} s seed {seed}: the cycle does not simulate to its end; left out")
                continue
            rows, ends = export_rows(steps, log, rest_before, rest_after, rng)
            write_export(base / "export.txt", rows)
            estimated = base / "estimated"
            done = subprocess.run([str(build / "tools/cellfit-prepare/cellfit-prepare"),
                                   str(base / "export.txt"), "--dir", str(estimated)],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(f"log {log:g} s seed {seed}: cellfit-prepare refused: "
                      f"{(done.stdout + done.stderr).strip().splitlines()[-1]}")
                continue
            true = base / "true"
            shutil.copytree(estimated, true)
            with_true_limits(true)
            got = limits_of(estimated)
            limit_errors.append((got["charge_end_voltage"] - CHARGE_END,
                                 got["hold_end_current"] / HOLD_END - 1.0,
                                 got["discharge_end_voltage"] - DISCHARGE_END,
                                 ends[3] - DISCHARGE_END))
            truth = physical(x)
            for kind, directory in (("estimated", estimated), ("true", true)):
                report = fit(build, directory, args.starts)
                fits += 1
                params = report["parameters"]
                for j, name in enumerate(NAMES):
                    p = params[j]
                    lo, hi = p.get("interval95_physical") or (None, None)
                    if lo is not None and lo <= truth[j] <= hi:
                        covered[kind][name] += 1
                est = physical([p["x"] for p in params])
                errors[kind]["E0"].append(est[2] - truth[2])
                errors[kind]["R"].append(est[4] - truth[4])
                errors[kind]["D"].append(est[3] / truth[3] - 1.0)
        n = len(limit_errors)
        print(f"\nLogging every {log:g} s: {n} exports, {fits} fits")
        print("  limits written (estimated - true), max |.|: charge %.3g mV, hold %.3g %%, "
              "discharge %.3g mV (the last sample before the switch: up to %.3g mV)" % (
                  1e3 * max(abs(e[0]) for e in limit_errors), 100 * max(abs(e[1]) for e in limit_errors),
                  1e3 * max(abs(e[2]) for e in limit_errors), 1e3 * max(abs(e[3]) for e in limit_errors)))
        print("  %-22s %12s %12s %12s" % ("RMS error", "E0 / mV", "R / ohm", "D / %"))
        rms = {}
        for kind in ("estimated", "true"):
            rms[kind] = [math.sqrt(sum(e * e for e in errors[kind][q]) / n) for q in ("E0", "R", "D")]
            print("  %-22s %12.4g %12.4g %12.4g" % (f"limits {kind}", 1e3 * rms[kind][0], rms[kind][1],
                                                    100 * rms[kind][2]))
        print("  %-22s %12.3g %12.3g %12.3g" % ("ratio", *(a / b for a, b in zip(rms["estimated"], rms["true"]))))
        print("  95 %% intervals holding the truth, of %d:" % n)
        for kind in ("estimated", "true"):
            print("    limits %-10s " % kind + "  ".join(f"{name} {covered[kind][name]}" for name in NAMES))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
