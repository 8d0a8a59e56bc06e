#!/bin/sh
# Writes cycle-export.csv: one cycle of the bundled example's cell (x = 11.5, 12.0, 1.35,
# 20.0, 0.3 at 20 mA), simulated by cellfit-simulate with outputs every 10 s and written as a
# cycler exports it: a preamble, a header with units, semicolons and decimal commas, a rest of
# 10 min before the charge and of 5 min after the hold and the discharge, a sample at each
# step's start, and uniform noise of +-0.5 mV on every voltage (a fixed pseudo-random
# sequence, so the file comes out the same every time).
#
#   examples/cycler-export/make-export.sh [path/to/cellfit-simulate]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
simulate=${1:-$here/../../build/release/tools/cellfit-simulate/cellfit-simulate}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$here/../flowcell/daeinput.txt" "$work/"
printf '0.02\n10.0\n10.0\n600\n' > "$work/Experimental conditions.txt"
(cd "$work" && "$simulate" --ndata 600 --output sim.csv 11.5 12.0 1.35 20.0 0.3 2> /dev/null)

awk -F, '
function noise() {  # uniform in [-0.5, 0.5] mV; the products stay exact in doubles
  seed = (16807 * seed) % 2147483647
  return (seed / 2147483647 - 0.5) * 1e-3
}
function comma(text) { gsub(/\./, ",", text); return text }
function row(step, type, t, current, voltage) {
  printf "%d;%d;%s;%s;%s;%s\r\n", ++record, step, type, comma(sprintf("%.3f", t)),
         comma(sprintf("%.4f", current * 1000)), comma(sprintf("%.5f", voltage + noise()))
}
NR > 1 { n[$1]++; t[$1, n[$1]] = $3; y[$1, n[$1]] = $10 }
END {
  seed = 20240318
  printf "Cycler export\r\nCell;flowcell-A\r\nChannel;3\r\nStarted;2024-03-18 09:12:05\r\n"
  printf "Logging interval;10 s\r\n\r\n"
  printf "Record;Step;Step Type;Test Time (s);Current (mA);Voltage (V)\r\n"
  for (s = 0; s < 600; s += 10) row(1, "Rest", s, 0, 1.4301)
  start = 600
  row(2, "CC_Chg", start, 0.02, 2 * y[1, 1] - y[1, 2])
  for (k = 1; k <= n[1]; k++) row(2, "CC_Chg", start + t[1, k], 0.02, y[1, k])
  start += t[1, n[1]]
  row(3, "CV_Chg", start, 2 * y[2, 1] - y[2, 2], 1.7)
  for (k = 1; k <= n[2]; k++) row(3, "CV_Chg", start + t[2, k], y[2, k], 1.7)
  start += t[2, n[2]]
  for (s = 10; s < 300; s += 10) row(4, "Rest", start + s, 0, 1.62 - s * 1e-5)
  start += 300
  row(5, "CC_DChg", start, -0.02, 2 * y[3, 1] - y[3, 2])
  for (k = 1; k <= n[3]; k++) row(5, "CC_DChg", start + t[3, k], -0.02, y[3, k])
  start += t[3, n[3]]
  for (s = 10; s < 300; s += 10) row(6, "Rest", start + s, 0, 1.05 + s * 1e-4)
}' "$work/sim.csv" > "$here/cycle-export.csv"
echo "wrote $here/cycle-export.csv"
