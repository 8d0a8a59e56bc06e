"""What the validation scripts share: noisy copies of measured voltages and their options.

Imported by validate_least_squares.py and validate_joint_fit.py, which sit beside it.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRUTH = [11.5, 12.0, 1.35, 20.0, 0.3]
NAMES = ["x1", "x2", "x3", "x4", "x5"]


def write_noisy_voltages(source, target, rng, noise):
    """Writes the "Voltage data.txt" `source` to `target` with Gaussian noise of standard
    deviation `noise` (V) from `rng` on both voltages of every record."""
    with open(source) as f:
        lines = f.read().split("\n")
    count = int(lines[0].split()[0])
    out = [str(count)]
    for line in lines[1:count + 1]:
        charge, discharge = (float(v) for v in line.split()[:2])
        out.append("%.15e %.15e" % (charge + rng.gauss(0.0, noise),
                                    discharge + rng.gauss(0.0, noise)))
    with open(target, "w") as f:
        f.write("\n".join(out) + "\n")


def add_fit_options(parser):
    """The options both scripts take: the program, the seeds, the starts and threads of each
    fit, and the noise."""
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "app", "cellfit"))
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--noise", type=float, default=1e-3, help="standard deviation, V")
