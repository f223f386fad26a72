"""Importing the package where its compiled module is not: the source tree
before a build. The error must say what to build and which path to use,
while a compiled module that is there but fails to load keeps its own error."""

import os
import shutil
import subprocess
import sys

import pytest

SOURCE_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "iqconv")


def import_error(folder):
    """Imports iqconv from folder in a new interpreter; returns its standard error."""
    env = dict(os.environ, PYTHONPATH=str(folder), PYTHONDONTWRITEBYTECODE="1")
    run = subprocess.run([sys.executable, "-c", "import iqconv"], capture_output=True, text=True,
                         cwd=str(folder), env=env)
    assert run.returncode != 0, "iqconv imported from " + str(folder)
    return run.stderr


@pytest.fixture
def unbuilt(tmp_path):
    """A copy of the package's source, without any compiled module."""
    shutil.copytree(SOURCE_PACKAGE, tmp_path / "iqconv", ignore=shutil.ignore_patterns("_iqconv*", "__pycache__"))
    return tmp_path


def test_missing_module_says_what_to_build(unbuilt):
    last = import_error(unbuilt).strip().splitlines()[-1]
    assert last.startswith("ImportError: ")
    assert "_iqconv" in last
    assert "`cmake -S . -B build -DIQCONV_TESTS=ON && cmake --build build`" in last
    assert "PYTHONPATH=build/python" in last


def test_module_that_fails_to_load_keeps_its_error(unbuilt):
    (unbuilt / "iqconv" / "_iqconv.py").write_text("raise ImportError('undefined symbol: made up')\n")
    last = import_error(unbuilt).strip().splitlines()[-1]
    assert last == "ImportError: undefined symbol: made up"
