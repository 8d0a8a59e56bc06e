"""The package installed as a user installs it: pip into a fresh virtual environment, and
cmake --install where the module's Python looks; then imported outside the source tree."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

# What the import must be able to do once installed: an array from the extension, a table.
IMPORT_CHECK = """
import pathlib, sys
import cellfit
print(pathlib.Path(cellfit.__file__).parent)
simulation = cellfit.simulate([11.5, 12.0, 1.35, 20.0, 0.3], 0.02, 21.0, 23.0, records=5)
assert simulation.records.shape == (5, 2)
"""


def clean_environment(**extra):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    environment.update(extra)
    return environment


def imported_from(python, cwd, **extra):
    done = subprocess.run([python, "-c", IMPORT_CHECK], cwd=cwd, capture_output=True, text=True,
                          env=clean_environment(**extra))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.strip()


def test_pip_installs_into_a_fresh_virtual_environment(tmp_path):
    # A copy of the sources, without any build: pip builds the extension with CMake itself.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR, source, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([os.environ.get("CELLFIT_PYTHON", sys.executable), "-m", "venv",
                    "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           str(source)], capture_output=True, text=True,
                          env=clean_environment(CMAKE_BUILD_PARALLEL_LEVEL="8"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    location = imported_from(python, elsewhere)
    assert location.startswith(str(venv)), location


def test_cmake_install_puts_the_package_where_its_python_looks(tmp_path):
    build = os.environ.get("CELLFIT_BUILD_DIR")
    python = os.environ.get("CELLFIT_PYTHON")
    if not build or not python:
        pytest.skip("CELLFIT_BUILD_DIR and CELLFIT_PYTHON are not set (ctest sets them)")
    # The user's own site-packages, under a prefix of its own: what --prefix ~/.local is.
    user_base = tmp_path / "user"
    done = subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix",
                           str(user_base)], capture_output=True, text=True,
                          env=clean_environment(PYTHONUSERBASE=str(user_base)))
    assert done.returncode == 0, done.stdout + done.stderr

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    location = imported_from(python, elsewhere, PYTHONUSERBASE=str(user_base))
    assert location.startswith(str(user_base)), location
