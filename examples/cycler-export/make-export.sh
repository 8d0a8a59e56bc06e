#!/bin/sh
# Writes cycle-export.csv: one cycle of the bundled example's cell (x = 11.5, 12.0, 1.35,
# 20.0, 0.3 at 20 mA) as a cycler runs it, a charge to 1.7 V, a hold down to 0.3 mA, a rest of
# 5 min, a discharge to 0.8 V and a rest of 290 s, simulated whole, rests included, by
# cellfit-simulate from a protocol with outputs every second, and written as a cycler exports
# it: a preamble, a header with units, semicolons and decimal commas, a sample at each step's
# start and end, samples every 10 s or, in the charge and the discharge, whenever the voltage
# has moved by 1 mV since the last one (as cyclers log by time or by voltage), and uniform
# noise of +-0.5 mV on every voltage (a fixed pseudo-random sequence, so the file comes out the
# same every time), but for the sample that ends a charge or a discharge, which is the limit
# the cycler ended the step at (1.7 V, 0.8 V). cellfit-prepare takes the discharge's limit from
# that sample, and the rests make the fit sensitive to it: with the noise of one sample there
# (0.5 mV), the diffusion coefficient came out 5 standard errors off. Logged by time alone, the discharge's last minute, where the voltage falls
# steeply to 0.8 V, is too coarse for records interpolated between samples (1.2 mV off at
# 10 s), and once the rests are fitted that biases the diffusion coefficient. There is no rest before the charge: the model starts
# the charge from its fixed initial state and cannot simulate a rest before it, so its
# voltages would be the only ones the model did not make.
#
#   examples/cycler-export/make-export.sh [path/to/cellfit-simulate]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
simulate=${1:-$here/../../build/release/tools/cellfit-simulate/cellfit-simulate}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$here/../flowcell/daeinput.txt" "$work/"
printf '0.02\n1.0\n1.0\n5000\n' > "$work/Experimental conditions.txt"
# The rests' outputs every 10 s; their voltages in this file are placeholders that the
# simulation does not read.
{
  printf 'charge_end_voltage 1.7\nhold_end_current 0.0003\ndischarge_end_voltage 0.8\n'
  printf 'rest before_discharge 300 30\n'
  for s in $(seq 10 10 300); do printf '%s 1\n' "$s"; done
  printf 'rest after_discharge 290 29\n'
  for s in $(seq 10 10 290); do printf '%s 1\n' "$s"; done
} > "$work/Protocol.txt"
(cd "$work" && "$simulate" --ndata 5000 --protocol Protocol.txt --output sim.csv \
  11.5 12.0 1.35 20.0 0.3 2> /dev/null)

# Steps of sim.csv: 1 charge, 2 hold, 3 discharge, 4 the rest before the discharge, 5 the rest
# after it; column 10 is y7, the voltage (the current in the hold).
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
# The outputs of a step at constant current logged every 10 s, whenever the voltage has moved
# by 1 mV, and at the end of the step, whose sample is the limit that ended it (its noise
# drawn all the same, so that the sequence stays that of one draw per sample).
function logged(s, step, type, start, current, limit,    k, last_t, last_y) {
  last_t = 0; last_y = y[s, 1]
  for (k = 1; k < n[s]; k++) {
    if (t[s, k] - last_t >= 10 - 1e-9 || y[s, k] - last_y >= 1e-3 || last_y - y[s, k] >= 1e-3) {
      row(step, type, start + t[s, k], current, y[s, k])
      last_t = t[s, k]; last_y = y[s, k]
    }
  }
  noise()
  printf "%d;%d;%s;%s;%s;%s\r\n", ++record, step, type, comma(sprintf("%.3f", start + t[s, k])),
         comma(sprintf("%.4f", current * 1000)), comma(sprintf("%.5f", limit))
}
NR > 1 { n[$1]++; t[$1, n[$1]] = $3; y[$1, n[$1]] = $10 }
END {
  seed = 20240318
  printf "Cycler export\r\nCell;flowcell-A\r\nChannel;3\r\nStarted;2024-03-18 09:12:05\r\n"
  printf "Logging;10 s or 1 mV\r\n\r\n"
  printf "Record;Step;Step Type;Test Time (s);Current (mA);Voltage (V)\r\n"
  start = 0
  row(1, "CC_Chg", start, 0.02, 2 * y[1, 1] - y[1, 2])
  logged(1, 1, "CC_Chg", start, 0.02, 1.7)
  start += t[1, n[1]]
  row(2, "CV_Chg", start, 2 * y[2, 1] - y[2, 2], 1.7)
  for (k = 1; k <= n[2]; k++) {
    if (k % 10 == 0 || k == n[2]) row(2, "CV_Chg", start + t[2, k], y[2, k], 1.7)
  }
  start += t[2, n[2]]
  for (k = 1; k <= n[4]; k++) row(3, "Rest", start + t[4, k], 0, y[4, k])
  start += t[4, n[4]]
  row(4, "CC_DChg", start, -0.02, 2 * y[3, 1] - y[3, 2])
  logged(3, 4, "CC_DChg", start, -0.02, 0.8)
  start += t[3, n[3]]
  for (k = 1; k <= n[5]; k++) row(5, "Rest", start + t[5, k], 0, y[5, k])
}' "$work/sim.csv" > "$here/cycle-export.csv"
echo "wrote $here/cycle-export.csv"
