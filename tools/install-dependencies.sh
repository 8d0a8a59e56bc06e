#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building cellfit, its tests and its Python
# module need, where they are missing; prints nothing when everything is there.
#
#   tools/install-dependencies.sh         the build, the tests and the Python module
#   tools/install-dependencies.sh --ci    also what CI uses beyond them: clang-format, clang
#                                         with libFuzzer, Google Benchmark
#
# Runs apt-get through sudo when not run as root. Exit status 0 when everything is there
# afterwards, 1 when something is missing and cannot be installed here (no apt-get, not root
# and no sudo) or apt-get fails.
set -euo pipefail

usage="usage: tools/install-dependencies.sh [--ci]"
ci=false
for argument in "$@"; do
  case "$argument" in
    --ci) ci=true ;;
    -h | --help)
      echo "$usage"
      exit 0
      ;;
    *)
      echo "install-dependencies.sh: unknown argument $argument" >&2
      echo "$usage" >&2
      exit 1
      ;;
  esac
done

missing=()
# need PACKAGE COMMAND...: PACKAGE is missing unless COMMAND succeeds.
need() {
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
exists() { compgen -G "$1" >/dev/null; }

# apt-get installs the Python packages for the system's interpreter, which is the one the
# build looks for first (another python3 earlier on PATH may lack numpy).
python=/usr/bin/python3

need cmake command -v cmake
need ninja-build command -v ninja
need g++ command -v g++
need libgtest-dev exists /usr/include/gtest/gtest.h
need libceres-dev exists /usr/include/ceres/ceres.h
need libcli11-dev exists /usr/include/CLI/CLI.hpp
need nlohmann-json3-dev exists /usr/include/nlohmann/json.hpp
need libcsv-dev exists /usr/include/csv.h
need gnuplot-nox command -v gnuplot
# The tests read the PDF figures of cellfit-report back with pdftoppm.
need poppler-utils command -v pdftoppm
# ... and parse the SVG figures with xmllint.
need libxml2-utils command -v xmllint
need python3-dev exists "/usr/include/python3*/Python.h"
need pybind11-dev exists /usr/include/pybind11/pybind11.h
need python3-numpy "$python" -c "import numpy"
need python3-pytest "$python" -c "import pytest"
# pip install . into a virtual environment that sees the system's numpy, offline.
need python3-venv "$python" -c "import ensurepip, venv"
need python3-pip "$python" -m pip --version
need python3-setuptools "$python" -c "import setuptools"
need python3-wheel "$python" -c "import wheel"
# cellfit.fit_many on a Dask cluster, and its tables as pandas DataFrames: optional for the
# package, used by its tests and benchmark.
need python3-distributed "$python" -c "import distributed"
need python3-pandas "$python" -c "import pandas"
# The figures of a FitResult in a notebook: optional for the package, used by its tests.
need python3-matplotlib "$python" -c "import matplotlib"
if $ci; then
  need clang-format command -v clang-format
  need clang command -v clang++
  need libclang-rt-dev exists "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
  need libbenchmark-dev exists /usr/include/benchmark/benchmark.h
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "install-dependencies.sh: missing ${missing[*]} (Debian package names), and there is" \
    "no apt-get here to install them: install them (or their equivalents) by hand" >&2
  exit 1
fi

sudo=()
if [ "$EUID" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "install-dependencies.sh: missing ${missing[*]};" \
      "run this script as root to install them" >&2
    exit 1
  fi
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
