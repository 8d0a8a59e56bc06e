#!/usr/bin/env bash
# Times `cellfit --least-squares` on one experiment and on two jointly: the bundled example
# (0.02 A) alone and together with examples/flowcell-0.05A, the same starts and threads, in
# scratch copies. Prints per case the median wall and CPU time, the simulations and the ratio
# of the joint wall time to the single one (the goal is at most 2.2: every evaluation of the
# joint fit simulates two cycles).
#
#   bench/joint_fit_bench.sh [PROGRAM] [JOBS] [STARTS] [REPETITIONS]
# defaults: build/bench/app/cellfit (the bench preset), 8, 20, 5; each figure is the median
# over the repetitions, the two cases alternating so that both see the same machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/bench/app/cellfit}")"
jobs="${2:-8}"
starts="${3:-20}"
repetitions="${4:-5}"

run_once() {  # experiment options -> "wall cpu simulations"
  local dir
  dir="$(mktemp -d)"
  cp "$root"/examples/flowcell/{bounds.txt,guess.txt,daeinput.txt} "$dir"
  mkdir "$dir/slow"
  cp "$root/examples/flowcell/Voltage data.txt" "$root/examples/flowcell/Experimental conditions.txt" \
    "$dir/slow"
  cp -r "$root/examples/flowcell-0.05A" "$dir/fast"
  (cd "$dir" && "$program" --least-squares --starts "$starts" --jobs "$jobs" "$@" >/dev/null)
  python3 - "$dir/Estimation report.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(d["seconds"], d["cpu_seconds"], d["simulations"])
PY
  rm -rf "$dir"
}

single=()
joint=()
for _ in $(seq "$repetitions"); do
  single+=("$(run_once --experiment slow)")
  joint+=("$(run_once --experiment slow --experiment fast)")
done

python3 - "$jobs" "$starts" "${#single[@]}" "${single[@]}" "${joint[@]}" <<'PY'
import statistics, sys
jobs, starts, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rows = [list(map(float, r.split())) for r in sys.argv[4:]]
single, joint = rows[:n], rows[n:]
med = lambda rs, k: statistics.median(r[k] for r in rs)
print(f"{starts} starts, --jobs {jobs}, median of {n}")
print(f"{'case':<28} {'wall s':>8} {'CPU s':>8} {'simulations':>12}")
for name, rs in (("one experiment (0.02 A)", single), ("two experiments (+0.05 A)", joint)):
    print(f"{name:<28} {med(rs, 0):>8.3f} {med(rs, 1):>8.3f} {med(rs, 2):>12.0f}")
ratio = med(joint, 0) / med(single, 0)
print(f"joint / single wall time: {ratio:.2f} (goal <= 2.2)")
PY
