"""The extension of the package cellfit (cellfit._cellfit), built by the project's CMake build
(target cellfit_python) for the Python that runs this, and copied where setuptools packs it.
The metadata is in pyproject.toml. CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs."""
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DCELLFIT_BUILD_TESTS=OFF",
                     "-DCELLFIT_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "cellfit_python"],
                       check=True)
        name = "_cellfit" + sysconfig.get_config_var("EXT_SUFFIX")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "cellfit" / name, target)


setup(ext_modules=[CMakeExtension("cellfit._cellfit")], cmdclass={"build_ext": CMakeBuild})
