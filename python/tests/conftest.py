"""Shared fixtures of the package tests.

The C++ programs are found through ZELM_BUILD_DIR (set by CTest to the build
directory); tests that need them are skipped when it is not set.
"""

import os
import subprocess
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


@pytest.fixture(scope="session")
def zelm_gen(build_dir):
    exe = build_dir / "tools" / "zelm_gen"
    if not exe.is_file():
        pytest.skip(f"{exe} not found")
    return exe


def set_output_schedule(project, spacing, et_interval):
    """Rewrites a generated run control so that output times come every
    `spacing` minutes while the stores and fluxes keep their interval and
    the evapotranspiration is written every `et_interval` minutes: the text
    files then hold sums divided by the interval rather than means."""
    path = pathlib.Path(str(project) + ".para")
    words = path.read_text().split()
    words[30] = str(et_interval)  # etInt
    words[-1] = str(spacing)      # b, the output spacing
    path.write_text(" ".join(words) + "\n")


@pytest.fixture(scope="session")
def valley(tmp_path_factory, zelm_exe, zelm_gen):
    """A generated valley of 60 elements over one day with rain, run with
    the NetCDF file and a start date (2026-03-01 06:00): output times every
    15 minutes, stores and fluxes written every 60, evapotranspiration
    every 120."""
    d = tmp_path_factory.mktemp("valley")
    project = d / "valley"
    subprocess.run([str(zelm_gen), "--elements", "60", "--days", "1",
                    str(project)], check=True, capture_output=True)
    set_output_schedule(project, 15, 120)
    run = subprocess.run([str(zelm_exe), "--netcdf",
                          "--start-date=2026-03-01T06:00", str(project)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-2000:]
    return project
