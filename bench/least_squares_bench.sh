#!/usr/bin/env bash
# Times `cellfit --least-squares` on the bundled example: the same starts on one thread and on
# several, in scratch copies of examples/flowcell. Prints, per thread count, the median and
# total simulations, the wall and CPU time, and the parallel efficiency
# T(1 job) / (jobs * T(jobs)), from the median and from the fastest wall times.
#
#   bench/least_squares_bench.sh [PROGRAM] [JOBS] [STARTS] [REPETITIONS] [OPTIONS]
# defaults: build/bench/app/cellfit (the bench preset), 8, 20, 3, none; OPTIONS (one word,
# --no-intervals for instance) go to every run. Each figure is the median over the
# repetitions, and beside them the fastest wall and CPU times.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/bench/app/cellfit}")"
jobs="${2:-8}"
starts="${3:-20}"
repetitions="${4:-3}"
extra="${5:-}"

run_once() {  # jobs -> "wall cpu simulations median_per_start"
  local dir
  dir="$(mktemp -d)"
  cp -r "$root/examples/flowcell/." "$dir"
  (cd "$dir" && "$program" --least-squares --starts "$starts" --jobs "$1" ${extra:+"$extra"} >/dev/null)
  python3 - "$dir/Estimation report.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
per_start = [r["simulations"] for r in d["runs"]]
print(d["seconds"], d["cpu_seconds"], d["simulations"], statistics.median(per_start))
PY
  rm -rf "$dir"
}

measure() {  # jobs -> medians over the repetitions, then the fastest wall and CPU time
  for _ in $(seq "$repetitions"); do run_once "$1"; done | python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin]
cols = list(zip(*rows))
print(*(statistics.median(col) for col in cols), min(cols[0]), min(cols[1]))'
}

read -r wall1 cpu1 sims1 median1 fast1 fastcpu1 < <(measure 1)
read -r wallN cpuN simsN medianN fastN fastcpuN < <(measure "$jobs")
python3 - "$jobs" "$starts" "$repetitions" "$wall1" "$cpu1" "$sims1" "$median1" "$fast1" \
  "$fastcpu1" "$wallN" "$cpuN" "$simsN" "$medianN" "$fastN" "$fastcpuN" <<'PY'
import sys
jobs, starts, reps = map(int, sys.argv[1:4])
w1, c1, s1, m1, f1, fc1, wn, cn, sn, mn, fn, fcn = map(float, sys.argv[4:])
print(f"{starts} starts on the bundled example; median, then fastest of {reps} runs")
print(f"{'jobs':>5} {'simulations':>12} {'median/start':>13} {'wall s':>8} {'CPU s':>8} {'efficiency':>11}"
      f" {'fastest wall s':>15} {'CPU s':>8} {'efficiency':>11}")
print(f"{1:>5} {s1:>12.0f} {m1:>13.0f} {w1:>8.3f} {c1:>8.3f} {1.0:>11.2f} {f1:>15.3f} {fc1:>8.3f}"
      f" {1.0:>11.2f}")
print(f"{jobs:>5} {sn:>12.0f} {mn:>13.0f} {wn:>8.3f} {cn:>8.3f} {w1 / (jobs * wn):>11.2f}"
      f" {fn:>15.3f} {fcn:>8.3f} {f1 / (jobs * fn):>11.2f}")
PY
