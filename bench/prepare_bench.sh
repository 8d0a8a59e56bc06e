#!/usr/bin/env bash
# Times cellfit-prepare on an export of 10^6 rows: cycles of a rest, a charge at constant
# current, a voltage hold, a rest, a discharge and a rest, logged every second with 0.3 mV of
# voltage noise and 0.1 % of current noise, comma-separated without a step column (the
# segmentation's hardest case), about 50 MB. Prints the wall time and the peak resident memory
# (GNU time) of the first cycle's preparation and of --all-cycles, the median over the
# repetitions.
#
#   bench/prepare_bench.sh [PROGRAM] [REPETITIONS]
# defaults: build/release/tools/cellfit-prepare/cellfit-prepare, 3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/release/tools/cellfit-prepare/cellfit-prepare}")"
repetitions="${2:-3}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

python3 - "$dir/export.csv" <<'PY'
import math, random, sys
random.seed(1)
rows, t = 0, 0.0
out = open(sys.argv[1], "w")
out.write("Instrument,bench\nTest Time (s),Current (A),Voltage (V)\n")
def put(current, voltage):
    global rows, t
    i = current * (1.0 + random.gauss(0.0, 1e-3)) if current else 0.0
    out.write("%.3f,%.7g,%.6f\n" % (t, i, voltage + random.gauss(0.0, 3e-4)))
    rows += 1
    t += 1.0
while rows < 1_000_000:
    for k in range(60): put(0.0, 1.40)
    for k in range(1000): put(0.02, 1.45 + 0.25 * (k / 999) ** 3)
    for k in range(500): put(0.02 * math.exp(-k / 118.0), 1.70)
    for k in range(100): put(0.0, 1.60 - 0.1 * (1 - math.exp(-k / 20.0)))
    for k in range(1200): put(-0.02, 1.40 - 0.6 * (k / 1199) ** 3)
    for k in range(60): put(0.0, 0.95)
out.close()
print(f"export: {rows} rows, {t:.0f} s")
PY
ls -l "$dir/export.csv" | awk '{printf "export: %.1f MB\n", $5 / 1e6}'

measure() {  # arguments -> "seconds max_rss_MiB", median over the repetitions
  for _ in $(seq "$repetitions"); do
    rm -rf "$dir/run" "$dir/all" "${shm:-$dir}/all"
    /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$program" "$dir/export.csv" "$@" \
      >"$dir/out.txt" 2>"$dir/err.txt"
    awk '{printf "%s %.1f\n", $1, $2 / 1024}' "$dir/time.txt"
  done | sort -n | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}'
}

read -r first_s first_m < <(measure --dir "$dir/run")
# What the last run found: the first cycle's steps (the charge 999 s from its first sample to
# its last, the hold 500 s) and its warnings (the cycles left out; the export's 1.7 V limit
# is the model's, its 0.6 V discharge end not).
sed -n '/First complete cycle/,/discharge /p' "$dir/out.txt"
cat "$dir/err.txt"
read -r all_s all_m < <(measure --all-cycles "$dir/all")
cycles=$(ls "$dir/all" | wc -l)
printf "first cycle: %s s, %s MiB\n" "$first_s" "$first_m"
printf "all %d cycles: %s s, %s MiB\n" "$cycles" "$all_s" "$all_m"
# The same into memory (tmpfs), where flushing a file to the disk costs nothing: the tool's own
# time, without the disk's.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  shm="$(mktemp -d /dev/shm/prepare-bench.XXXXXX)"
  trap 'rm -rf "$dir" "$shm"' EXIT
  read -r shm_s shm_m < <(measure --all-cycles "$shm/all")
  printf "all %d cycles into tmpfs: %s s, %s MiB\n" "$cycles" "$shm_s" "$shm_m"
fi
