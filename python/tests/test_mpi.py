"""Runs over several processes (mpirun -n P zelm PROJECT) against the run
in one process: one process gives its results byte for byte, two and four
agree within the run's tolerance; the console is the same; a project that
cannot be read ends every process with its message, once, and status 1."""

import filecmp
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

EXTENSIONS = [".GW", ".surf", ".et0", ".et1", ".et2", ".is", ".snow"] + [
    f".rivFlx{k}" for k in range(11)] + [
    ".stage", ".unsat", ".Rech", ".rbed", ".infil"]


def sanitized(build_dir):
    cache = build_dir / "CMakeCache.txt"
    return cache.is_file() and "ZELM_SANITIZE:BOOL=ON" in cache.read_text()


@pytest.fixture(scope="module")
def mpirun(build_dir):
    exe = shutil.which("mpirun")
    if exe is None:
        pytest.skip("mpirun is not installed")
    if sanitized(build_dir):
        pytest.skip("the MPI library's own allocations trip the leak "
                    "checker of a sanitizer build")
    flags = ["--oversubscribe"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--allow-run-as-root")
    return [exe] + flags


def generate(build_dir, d, *options):
    d.mkdir()
    subprocess.run([str(build_dir / "tools" / "zelm_gen"), "--elements",
                    "240", "--days", "0.5", *options, str(d / "valley")],
                   check=True, stdout=subprocess.DEVNULL)
    # The Krylov method of the distributed run for every process count, so
    # that the parts are compared with one process solving alike.
    (d / "valley.options").write_text("--linear-solver=spgmr\n")
    return d


def run(cmd, d):
    return subprocess.run(cmd + ["valley"], cwd=d, capture_output=True,
                          text=True, timeout=300)


@pytest.mark.parametrize("modes", [("--surf-mode", "2", "--riv-mode", "2"),
                                   ("--surf-mode", "1", "--riv-mode", "1",
                                    "--outlet", "-1")])
def test_parts_agree_with_one_process(tmp_path, build_dir, zelm_exe, mpirun,
                                      modes):
    serial = generate(build_dir, tmp_path / "serial", *modes)
    one = serial.parent / "one"
    shutil.copytree(serial, one)
    ref = run([str(zelm_exe)], serial)
    assert ref.returncode == 0, ref.stdout
    got = run(mpirun + ["-n", "1", str(zelm_exe)], one)
    assert got.returncode == 0 and got.stdout == ref.stdout
    for ext in EXTENSIONS:
        assert filecmp.cmp(serial / ("valley" + ext), one / ("valley" + ext),
                           shallow=False), ext
    for n in (2, 4):
        d = serial.parent / f"p{n}"
        shutil.copytree(serial, d, ignore=shutil.ignore_patterns(
            "*.GW", "*.surf", "*.stage", "*.rivFlx*", "*.stats", "*.budget"))
        got = run(mpirun + ["-n", str(n), str(zelm_exe)], d)
        assert got.returncode == 0, got.stdout + got.stderr
        assert got.stdout == ref.stdout
        assert (d / "valley.stats").is_file()
        # Stores within the solver's tolerance (abstol 1e-4 m, the files
        # holding hourly sums of one-minute values divided by 60), the
        # outlet discharge within a per cent of its peak.
        for ext in (".GW", ".surf", ".unsat", ".stage", ".rbed"):
            a = np.loadtxt(serial / ("valley" + ext)) * 60
            b = np.loadtxt(d / ("valley" + ext)) * 60
            assert a.shape == b.shape, ext
            assert np.abs(a[:, 1:] - b[:, 1:]).max() < 5e-3, (n, ext)
        # The budget: a line at the same times, the same rain, and a
        # discrepancy within the tolerance's reach of the serial one.
        ref_budget = np.loadtxt(serial / "valley.budget", skiprows=1)
        budget = np.loadtxt(d / "valley.budget", skiprows=1)
        head = (serial / "valley.budget").read_text().split("\n")[0].split()
        assert budget.shape == ref_budget.shape
        np.testing.assert_array_equal(budget[:, 0], ref_budget[:, 0])
        inflow, disc = head.index("cum_inflow_m3"), head.index(
            "cum_discrepancy_m3")
        np.testing.assert_allclose(budget[:, inflow], ref_budget[:, inflow],
                                   rtol=1e-9)
        assert abs(budget[-1, disc] - ref_budget[-1, disc]) < \
            1e-3 * ref_budget[-1, inflow]
        q = np.loadtxt(serial / "valley.rivFlx1")[:, 1:]
        qn = np.loadtxt(d / "valley.rivFlx1")[:, 1:]
        assert np.abs(q - qn).max() < 0.01 * np.abs(q).max(), n


def test_a_project_that_cannot_be_read_ends_every_process(
        tmp_path, build_dir, zelm_exe, mpirun):
    d = generate(build_dir, tmp_path / "bad")
    (d / "valley.mesh").write_text("12 not-a-number\n")
    serial = run([str(zelm_exe)], d)
    got = run(mpirun + ["-n", "3", str(zelm_exe)], d)
    assert serial.returncode == 1 and got.returncode == 1
    assert got.stdout == serial.stdout
    assert got.stdout.count("Fatal Error") == 1
    # Nothing was created for a project that could not be read.
    assert not (d / "valley.GW").exists()
