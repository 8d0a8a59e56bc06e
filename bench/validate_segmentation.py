#!/usr/bin/env python3
"""cellfit-prepare on noisy exports without a step column: does it find the switch from the
charge at constant current to the voltage hold?

Each export: a rest, a charge at 25 mA whose voltage rises as (k/n)^p to 1.7 V (p = 1 a
straight line, p = 8 a sharp knee at the end), a hold at 1.7 V whose current falls
exponentially to 0.3 mA, a rest, a discharge and a rest, logged every second with Gaussian
noise on voltage and current. Five shapes (charge 200 to 5000 s, hold 60 to 2000 s, noise 0.3
to 1 mV and 0.1 to 0.2 %) times six noise seeds. The charge found must start at the true start
and end at the charge's last sample or the hold's first (logged at the charge's current at
the limit); the script prints each case and the largest miss in samples.

    bench/validate_segmentation.py [PROGRAM]
default: build/release/tools/cellfit-prepare/cellfit-prepare
"""
import math
import os
import random
import re
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    root, "build/release/tools/cellfit-prepare/cellfit-prepare")
shapes = [  # charge samples, hold samples, power, voltage noise (V), relative current noise
    (3288, 1200, 3, 3e-4, 1e-3), (300, 2000, 6, 3e-4, 1e-3), (1000, 60, 2, 1e-3, 2e-3),
    (5000, 500, 8, 3e-4, 1e-3), (200, 200, 1, 3e-4, 1e-3)]
worst, failures = 0.0, 0
with tempfile.TemporaryDirectory() as scratch:
    export = os.path.join(scratch, "export.csv")
    for seed in range(6):
        for charge, hold, power, voltage_noise, current_noise in shapes:
            rng = random.Random(seed)
            rows, t = [], 0.0

            def put(current, voltage):
                global t
                noisy = current * (1 + rng.gauss(0, current_noise)) if current else 0.0
                rows.append("%.3f,%.7g,%.6f" % (t, noisy, voltage + rng.gauss(0, voltage_noise)))
                t += 1.0

            for k in range(120): put(0, 1.4)
            start = t
            for k in range(charge): put(0.025, 1.45 + 0.25 * (k / (charge - 1)) ** power)
            end = t - 1
            for k in range(hold): put(0.025 * math.exp(-k / (hold / 4.4)), 1.7)
            for k in range(300): put(0, 1.6 - 0.05 * (1 - math.exp(-k / 30)))
            for k in range(2000): put(-0.025, 1.4 - 0.6 * (k / 1999) ** 3)
            for k in range(300): put(0, 0.95)
            with open(export, "w") as f:
                f.write("Time (s),Current (A),Voltage (V)\n" + "\n".join(rows) + "\n")
            run = subprocess.run([program, export, "--dir", os.path.join(scratch, "run")],
                                 capture_output=True, text=True)
            found = re.search(r"charge\s+\d+-\d+\s+([\d.]+)\s+([\d.]+)", run.stdout)
            case = f"seed {seed}, charge {charge} s, hold {hold} s, power {power}"
            if not found:
                failures += 1
                print(f"REFUSED {case}: {run.stderr.strip()[:300]}")
                continue
            first, last = float(found.group(1)), float(found.group(2))
            miss = max(abs(first - start), max(0.0, last - (end + 1)), max(0.0, end - last))
            worst = max(worst, miss)
            ok = miss == 0.0
            failures += not ok
            print(f"{'ok  ' if ok else 'MISS'} {case}: charge {first:.0f} to {last:.0f} s, "
                  f"true {start:.0f} to {end:.0f} s")
print(f"largest miss: {worst:.0f} samples; {failures} of {6 * len(shapes)} cases off")
