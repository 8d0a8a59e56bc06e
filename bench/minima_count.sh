#!/bin/sh
# The distinct minima of a 100-start run: on the bundled example and on three noisy copies of
# it (1 mV, seeds 1 to 3), the number of entries in "minima" and "bound_ends" of the report and
# the wall time. The acceptance is at most 3 entries in "minima" on the bundled example.
#
#   bench/minima_count.sh [build/release/app/cellfit] [jobs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(cd "$(dirname "${1:-$root/build/release/app/cellfit}")" && pwd)/$(basename "${1:-cellfit}")
jobs=${2:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for seed in 0 1 2 3; do
  dir="$work/run$seed"
  cp -r "$root/examples/flowcell" "$dir"
  if [ "$seed" -gt 0 ]; then
    python3 - "$root" "$dir" "$seed" <<'PY'
import random, sys
sys.path.insert(0, sys.argv[1] + "/bench")
from noisy_fits import write_noisy_voltages
source = sys.argv[1] + "/examples/flowcell/Voltage data.txt"
write_noisy_voltages(source, sys.argv[2] + "/Voltage data.txt", random.Random(int(sys.argv[3])), 1e-3)
PY
  fi
  start=$(date +%s.%N)
  (cd "$dir" && "$program" --least-squares --starts 100 --jobs "$jobs" > console.txt) || true
  end=$(date +%s.%N)
  python3 - "$dir/Estimation report.json" "$seed" "$start" "$end" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
label = "bundled example" if sys.argv[2] == "0" else "1 mV noise, seed " + sys.argv[2]
minima = r["minima"]
print("%-20s minima %d (starts %s), bound ends %d (%d starts), %.2f s" % (
    label, len(minima), "+".join(str(m["starts"]) for m in minima), len(r["bound_ends"]),
    sum(m["starts"] for m in r["bound_ends"]), float(sys.argv[4]) - float(sys.argv[3])))
PY
done
