#!/usr/bin/env bash
# Builds the benchmark preset, runs every benchmark program and times the whole example
# estimation. Usage: bench/run_benchmarks.sh [repetitions]   (default 5)
# Results also go to build/bench/results/ (JSON of each benchmark program, the console
# output and GNU time report of each estimation run).
set -euo pipefail

repetitions="${1:-5}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
results="$build/results"

cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target cellfit cycle_bench dae_robertson_bench
mkdir -p "$results"

echo "== machine"
echo "nproc: $(nproc)"
grep -m1 'model name' /proc/cpuinfo | sed 's/^model name[[:space:]]*: /cpu: /'
uptime

run_bench() {
  local name="$1"
  echo "== $name (repetitions $repetitions)"
  "$build/bench/$name" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json
}
run_bench cycle_bench
run_bench dae_robertson_bench

# The transfer-file overhead. BM_TransferFileRatio alternates the two cycles and times each
# one, so both see the same machine: its ratio of the median times (and of the fastest times)
# is the figure to read; the ratio of the two separate benchmarks' medians varies more.
if command -v python3 >/dev/null; then python3 - "$results/cycle_bench.json" <<'PY'
import json, sys
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
def aggregate(prefix, name):
    return next(b for b in benchmarks
                if b["name"].startswith(prefix) and b.get("aggregate_name") == name)
compute = aggregate("BM_CycleComputeOnly", "median")["real_time"]
files = aggregate("BM_CycleWithTransferFiles", "median")["real_time"]
print(f"separate benchmarks: cycle compute alone {compute:.3f} ms, with transfer files "
      f"{files:.3f} ms, ratio {files / compute:.3f}")
ratio = aggregate("BM_TransferFileRatio", "median")
spread = aggregate("BM_TransferFileRatio", "stddev")
print(f"alternating cycles: compute alone {ratio['compute_med']:.3f} ms, with transfer files "
      f"{ratio['files_med']:.3f} ms, ratio of medians {ratio['ratio_med']:.3f} "
      f"(+- {spread['ratio_med']:.3f}), of fastest {ratio['ratio_min']:.3f} (goal <= 1.25)")
print(f"against the rounded hand-over ({ratio['rounded_med']:.3f} ms): ratio of medians "
      f"{ratio['ratio_rounded_med']:.3f} (+- {spread['ratio_rounded_med']:.3f}), of fastest "
      f"{ratio['ratio_rounded_min']:.3f}")
PY
else
  echo "python3 not found: the cycle figures are in $results/cycle_bench.json"
fi

echo "== whole estimation of examples/flowcell (runs: $repetitions)"
if [[ ! -x /usr/bin/time ]]; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y time >/dev/null || { apt-get update >/dev/null && apt-get install -y time >/dev/null; }
  fi
fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/cellfit-estimation-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
walls=()
for run in $(seq 1 "$repetitions"); do
  rm -rf "$scratch/work"
  cp -r "$root/examples/flowcell" "$scratch/work"
  if [[ -x /usr/bin/time ]]; then
    (cd "$scratch/work" && /usr/bin/time -v "$build/app/cellfit" >"$results/estimation.out" \
      2>"$results/estimation.time")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$results/estimation.time")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/estimation.time")
    # m:ss.ss -> seconds
    seconds=$(awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }' \
      <<<"$wall")
    echo "run $run: wall ${seconds} s, max RSS ${rss} KiB, mode lines $(grep -c 'Mode :' \
      "$results/estimation.out")"
  elif command -v hyperfine >/dev/null; then
    (cd "$scratch/work" && hyperfine --runs 1 --export-json "$results/estimation.$run.json" \
      "$build/app/cellfit")
    seconds=$(sed -n 's/.*"mean": \([0-9.]*\).*/\1/p' "$results/estimation.$run.json" | head -1)
    echo "run $run: wall ${seconds} s (max RSS not measured: no GNU time)"
  else
    start=$(date +%s.%N)
    (cd "$scratch/work" && "$build/app/cellfit" >"$results/estimation.out")
    seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    echo "run $run: wall ${seconds} s (max RSS not measured: no GNU time)"
  fi
  walls+=("$seconds")
done
median=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
echo "estimation wall time, median of $repetitions: ${median} s"
echo "result of the last run:"
cat "$scratch/work/Estimated parameters.csv"
