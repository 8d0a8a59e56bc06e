#!/usr/bin/env bash
# Times the default least-squares run (20 starts, with the profile-likelihood intervals) on the
# bundled example, and the same run with --no-intervals, in scratch copies of examples/flowcell.
# Prints per variant the median and the fastest process wall time over the repetitions, the
# simulations, and the intervals' share. The target: the default run at most 1.0 s wall.
#
#   bench/intervals_bench.sh [PROGRAM] [JOBS] [REPETITIONS]
# defaults: build/release/app/cellfit, 8, 5.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/release/app/cellfit}")"
jobs="${2:-8}"
repetitions="${3:-5}"

run_once() {  # extra options -> "wall simulations"
  local dir start end
  dir="$(mktemp -d)"
  cp -r "$root/examples/flowcell/." "$dir"
  start="$(date +%s.%N)"
  (cd "$dir" && "$program" --least-squares --jobs "$jobs" "$@" >/dev/null)
  end="$(date +%s.%N)"
  python3 - "$dir/Estimation report.json" "$start" "$end" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(float(sys.argv[3]) - float(sys.argv[2]), d["simulations"])
PY
  rm -rf "$dir"
}

measure() {  # extra options -> "median_wall fastest_wall median_simulations"
  for _ in $(seq "$repetitions"); do run_once "$@"; done | python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin]
walls = [r[0] for r in rows]
print(statistics.median(walls), min(walls), statistics.median(r[1] for r in rows))'
}

read -r wall fast sims < <(measure)
read -r wall0 fast0 sims0 < <(measure --no-intervals)
python3 - "$jobs" "$repetitions" "$wall" "$fast" "$sims" "$wall0" "$fast0" "$sims0" <<'PY'
import sys
jobs, reps = map(int, sys.argv[1:3])
w, f, s, w0, f0, s0 = map(float, sys.argv[3:])
print(f"bundled example, 20 starts, --jobs {jobs}; process wall time over {reps} runs")
print(f"{'variant':>16} {'median s':>9} {'fastest s':>10} {'simulations':>12}")
print(f"{'with intervals':>16} {w:>9.3f} {f:>10.3f} {s:>12.0f}")
print(f"{'--no-intervals':>16} {w0:>9.3f} {f0:>10.3f} {s0:>12.0f}")
print(f"intervals add {w - w0:.3f} s and {s - s0:.0f} simulations; target: median at most 1.0 s"
      f" ({'met' if w <= 1.0 else 'NOT met'})")
PY
