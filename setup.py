"""The setuptools side of `pip install .`: the module is built by the
project's own CMake, only its target, and its shared object is put where
setuptools packs the extension iqconv._iqconv."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent
# setuptools' default, build/, is where the README's CMake build goes; its
# own folders, and egg-info, stay out of that and out of the package sources.
BUILD_BASE = "build-pip-wheel"
# egg_info wants its folder to be there already.
(SOURCE / BUILD_BASE).mkdir(exist_ok=True)


def project_version():
    """Return the VERSION of the top CMakeLists.txt's project() line."""
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^\s*project\s*\([^)]*?\bVERSION\s+([0-9][0-9.]*)", text, re.MULTILINE | re.IGNORECASE)
    if not found:
        raise RuntimeError("no VERSION in the project() line of %s" % (SOURCE / "CMakeLists.txt"))
    return found.group(1)


class CMakeExtension(Extension):
    """An extension that CMake builds: setuptools compiles nothing for it."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            raise RuntimeError("building iqconv needs CMake 3.25 or later (apt-get install cmake)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        config = "Debug" if self.debug else "Release"
        # The interpreter running pip is the one the module is built for;
        # the tests, the picture and the benchmarks are not needed for it.
        configure = [cmake, "-S", str(SOURCE), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=" + config,
                     "-DPython3_EXECUTABLE=" + sys.executable,
                     "-DIQCONV_PYTHON=ON", "-DIQCONV_TESTS=OFF", "-DIQCONV_PREVIEW=OFF",
                     "-DIQCONV_BENCH=OFF", "-DIQCONV_SANITIZE=OFF", "-DIQCONV_FUZZ=OFF"]
        result = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            raise RuntimeError("CMake could not configure %s (exit %d)" % (SOURCE, result.returncode))
        # Without pybind11, the Python headers or NumPy, CMake configures
        # the converter alone and says why; say that, not "no such target".
        skipped = re.search(r"Python module iqconv not built: (.*)", result.stdout)
        if skipped:
            raise RuntimeError("the module cannot be built: " + skipped.group(1).strip())
        jobs = self.parallel or os.cpu_count() or 1
        subprocess.run([cmake, "--build", str(build_dir), "--target", ext.target, "--config", config,
                        "--parallel", str(jobs)], check=True)
        built = sorted((build_dir / "python" / "iqconv").glob("_iqconv*.so"))
        if len(built) != 1:
            raise RuntimeError("expected one _iqconv*.so in %s, found %d" % (build_dir / "python" / "iqconv", len(built)))
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("iqconv._iqconv", target="iqconv_python")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
