"""Shared fixtures of the package tests.

The C++ programs are found through ZELM_BUILD_DIR (set by CTest to the build
directory); tests that need them are skipped when it is not set.
"""

import os
import pathlib
import sys

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
REPO_DIR = PYTHON_DIR.parent
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))


@pytest.fixture(scope="session")
def build_dir():
    value = os.environ.get("ZELM_BUILD_DIR")
    if not value:
        pytest.skip("ZELM_BUILD_DIR is not set: the zelm programs are not built")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def zelm_exe(build_dir):
    exe = build_dir / "zelm"
    if not exe.is_file():
        pytest.skip(f"{exe} not found")
    return exe
