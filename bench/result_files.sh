#!/usr/bin/env bash
# Writes the result files of three least-squares runs into OUT, with what depends on the clock
# (the run's time stamp, its wall and CPU seconds) masked, so that two builds can be compared
# byte for byte: a change that should not change any result (a reorganisation of the code)
# shows no difference.
#   bundled/   cellfit --least-squares on examples/flowcell
#   joint/     the joint fit of examples/flowcell and examples/flowcell-0.05A, with --design
#   prepared/  cellfit-prepare of examples/cycler-export/cycle-export.csv, then the fit
# Each holds "Estimated parameters.csv", "Estimation report.json" and the console (console.txt).
#
#   bench/result_files.sh BUILD OUT [REFERENCE]
# BUILD is a build directory (build/release); with REFERENCE (an OUT of another build) the
# two are compared: exit 0 when every file is the same, 1 with the differences otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "$1")"
out="$(realpath -m "$2")"
cellfit="$build/app/cellfit"
prepare="$build/tools/cellfit-prepare/cellfit-prepare"
examples="$root/examples"

rm -rf "$out"
mkdir -p "$out"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

keep() {  # directory case: the masked results of the run in `directory`
  mkdir -p "$out/$2"
  cp "$1/Estimated parameters.csv" "$out/$2/"
  sed -E -e 's/("(seconds|cpu_seconds)": )[0-9.e+-]+/\1MASKED/' \
    -e 's/("finished_at": )"[^"]*"/\1"MASKED"/' \
    "$1/Estimation report.json" >"$out/$2/Estimation report.json"
  sed -E 's/[0-9.]+ s\)$/MASKED s)/' "$1/console.txt" >"$out/$2/console.txt"
}

cp -r "$examples/flowcell" "$scratch/bundled"
(cd "$scratch/bundled" && "$cellfit" --least-squares --jobs 4 >console.txt) || true
keep "$scratch/bundled" bundled

mkdir "$scratch/joint"
cp "$examples"/flowcell/{bounds.txt,guess.txt,daeinput.txt} "$scratch/joint"
cp -r "$examples/flowcell" "$examples/flowcell-0.05A" "$scratch/joint"
(cd "$scratch/joint" && "$cellfit" --least-squares --jobs 4 --experiment flowcell \
  --experiment flowcell-0.05A --design 0.005,0.03,0.1 >console.txt) || true
keep "$scratch/joint" joint

"$prepare" "$examples/cycler-export/cycle-export.csv" --dir "$scratch/prepared" >/dev/null
(cd "$scratch/prepared" && "$cellfit" --least-squares --jobs 4 >console.txt) || true
keep "$scratch/prepared" prepared

if [ $# -ge 3 ]; then
  if diff -r "$(realpath "$3")" "$out"; then
    echo "result files identical to $3"
  else
    exit 1
  fi
fi
