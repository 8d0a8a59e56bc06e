"""What the module's tests share: the bundled example, its inputs as the command line reads
them, and the built programs. ctest sets CELLFIT_SOURCE_DIR, CELLFIT_PROGRAM and
CELLFIT_SIMULATE_PROGRAM, and PYTHONPATH to the built module."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("CELLFIT_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLE = SOURCE_DIR / "examples" / "flowcell"


def values(name):
    """The numbers of a file of the example, line by line."""
    return [[float(v) for v in line.replace(",", " ").split()]
            for line in (EXAMPLE / name).read_text().splitlines() if line.strip()]


def example_inputs():
    """The bounds, guess and tolerances of the example as cellfit reads them."""
    bounds = [tuple(pair) for pair in values("bounds.txt")[1:6]]
    guess = [line[0] for line in values("guess.txt")[:5]]
    dae = values("daeinput.txt")
    return {"bounds": bounds, "guess": guess, "rtol": dae[2][0], "atol": dae[3][0]}


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (ctest sets it)")
    return path


def run(variable, *arguments, cwd):
    """Runs a built program; returns its exit status and its output (standard error after
    standard output)."""
    done = subprocess.run([program(variable), *arguments], cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture
def example_copy(tmp_path, monkeypatch):
    """A copy of the bundled example as the working directory."""
    directory = tmp_path / "flowcell"
    shutil.copytree(EXAMPLE, directory)
    monkeypatch.chdir(directory)
    return directory


def without_timing(report):
    """The report without what depends on the machine and the moment."""
    report = json.loads(json.dumps(report))
    for key in ("seconds", "cpu_seconds"):
        report.pop(key, None)
    report.get("run", {}).pop("finished_at", None)
    return report
