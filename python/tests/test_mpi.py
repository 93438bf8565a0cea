"""Runs over several processes (mpirun -n P zelm PROJECT) against the run
in one process: one process gives its results byte for byte, two, three and
four agree on all 23 result files within the run's relative tolerance, with
the net precipitation caught up and without; the budget closes alike and
reports the same shortfalls; the console is the same; restart, saved states written from the parts, NetCDF, --check, --progress,
--batch and --start-date work as in one process; options a run over several
processes does not honour are refused; a project that cannot be read ends
every process with its message, once, and status 1."""

import filecmp
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
import xarray as xr

from zelm.variables import RESULTS

# Every result file the model writes, from its table of result variables.
EXTENSIONS = [r.ext for r in RESULTS]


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
    return d


def run(cmd, d):
    return subprocess.run(cmd + ["valley"], cwd=d, capture_output=True,
                          text=True, timeout=300)


def assert_results_agree(ref_dir, got_dir, what, rtol=1e-3):
    """Every one of the 23 result files: the same lines at the same output
    times, every value within the run's relative tolerance (reltol 1e-3) of
    the file's largest value, give or take two units of the sixth decimal
    the files are written with."""
    for ext in EXTENSIONS:
        a = np.loadtxt(ref_dir / ("valley" + ext), ndmin=2)
        b = np.loadtxt(got_dir / ("valley" + ext), ndmin=2)
        assert a.shape == b.shape, (what, ext)
        np.testing.assert_array_equal(a[:, 0], b[:, 0])
        scale = np.abs(a[:, 1:]).max()
        assert np.abs(a[:, 1:] - b[:, 1:]).max() <= rtol * scale + 2e-6, \
            (what, ext)


def assert_states_agree(ref_path, got_path, rtol=1e-3):
    """Two saved states of one project: the same layout word for word (the
    time, the counts, the snow split, the open accumulators, the end
    marker), every value within the run's tolerance of the file's largest
    value."""
    def words(path):
        text = path.read_text()
        assert text.endswith("\nend\n"), path
        return [line.split() for line in text.splitlines()]
    a, b = words(ref_path), words(got_path)
    assert [len(w) for w in a] == [len(w) for w in b]
    marks = [(k, w[0]) for k, w in enumerate(a) if w[0][0].isalpha()]
    assert marks == [(k, w[0]) for k, w in enumerate(b) if w[0][0].isalpha()]
    numbers = []
    for w, v in zip(a, b):
        if w[0] in ("time", "counts", "accumulator"):
            assert w[:3] == v[:3]
        if w[0] == "accumulator":
            numbers += zip(w[3:], v[3:])
        elif not w[0][0].isalpha():
            numbers += zip(w, v)
    x, y = np.array(numbers, dtype=float).T
    assert np.abs(x - y).max() <= rtol * np.abs(x).max() + 1e-9


def parallel_netcdf(build_dir):
    """True when zelm was built with the MPI build of the NetCDF library,
    whose processes write the NetCDF files together."""
    cache = build_dir / "CMakeCache.txt"
    return cache.is_file() and any(
        line.startswith("ZELM_NETCDF_MPI_LIBRARY:") and
        not line.endswith("NOTFOUND") for line in
        cache.read_text().splitlines())


def assert_netcdf_agree(ref_dir, got_dir, rtol=1e-3):
    """The NetCDF files of two runs of one project are the same dataset:
    the same dimensions, variables, attributes, mesh, river network and
    times, and every result within the run's tolerance of its variable's
    largest value; xarray opens both, times decoded."""
    for name in ("valley.nc", "valley.river.nc"):
        with xr.open_dataset(ref_dir / name) as a, \
                xr.open_dataset(got_dir / name) as b:
            assert dict(a.sizes) == dict(b.sizes), name
            assert list(a.variables) == list(b.variables), name
            assert a.attrs == b.attrs, name
            for v in a.variables:
                assert a[v].dims == b[v].dims, (name, v)
                assert a[v].attrs == b[v].attrs, (name, v)
                x, y = a[v].values, b[v].values
                timed = any(d.startswith("time") or d == "budget_time"
                            for d in a[v].dims)
                if not timed or v.startswith("time") or v == "budget_time":
                    np.testing.assert_array_equal(x, y, err_msg=f"{name} {v}")
                elif v in ("budget_rain", "budget_cum_rain"):
                    np.testing.assert_allclose(x, y, rtol=1e-9)
                elif not v.startswith("budget_"):
                    scale = np.abs(x).max()
                    assert np.abs(x - y).max() <= rtol * scale + 1e-9, \
                        (name, v)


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
    for ext in EXTENSIONS + [".stats", ".budget", ".end.init"]:
        assert filecmp.cmp(serial / ("valley" + ext), one / ("valley" + ext),
                           shallow=False), ext
    ref_stats = dict(line.split() for line in
                     (serial / "valley.stats").read_text().splitlines())
    # Every part catches up the net precipitation the solver holds back at
    # the land-surface steps' jumps over its own elements, as one process
    # does over all of them (without it the files part by some per cent).
    # The parts evaluate the model at every output time and leave the water
    # of their Newton iterations' residuals: they agree with one process
    # that does the same.
    shutil.rmtree(serial)
    shutil.copytree(one, serial, ignore=shutil.ignore_patterns(
        *["*" + ext for ext in EXTENSIONS], "*.stats", "*.budget", "*.init"))
    ref = run([str(zelm_exe), "--exact-outputs", "--plain-newton"], serial)
    assert ref.returncode == 0, ref.stdout
    for n in (2, 4):
        d = serial.parent / f"p{n}"
        shutil.copytree(serial, d, ignore=shutil.ignore_patterns(
            "*.GW", "*.surf", "*.stage", "*.rivFlx*", "*.stats", "*.budget",
            "*.init"))
        got = run(mpirun + ["-n", str(n), str(zelm_exe)], d)
        assert got.returncode == 0, got.stdout + got.stderr
        assert got.stdout == ref.stdout
        assert_results_agree(serial, d, n)
        # The statistics of the one path: every line of a run in one process
        # (steps, evaluations, budget, outputs, configuration) and the
        # processes' own.
        stats = dict(line.split() for line in
                     (d / "valley.stats").read_text().splitlines())
        assert set(ref_stats) <= set(stats), set(ref_stats) - set(stats)
        assert stats["processes"] == str(n)
        # The budget's quadrature takes the rates of the solver's own
        # evaluations, and evaluates nothing of its own, as in one process.
        assert stats["budget_rhs_evals"] == ref_stats["budget_rhs_evals"] \
            == "0"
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
            1e-4 * ref_budget[-1, inflow]
        # The final state, every process's elements and segments in the
        # order and layout of the run in one process.
        assert_states_agree(serial / "valley.end.init", d / "valley.end.init")
    # Every process writes its pieces of the result lines: without the
    # budget nothing of the whole model is gathered at an output time, and
    # the files are those of the run that gathers, byte for byte.
    quiet = serial.parent / "p4-no-budget"
    shutil.copytree(serial, quiet, ignore=shutil.ignore_patterns(
        *["*" + ext for ext in EXTENSIONS], "*.stats", "*.budget", "*.init"))
    got = run(mpirun + ["-n", "4", str(zelm_exe), "--no-budget"], quiet)
    assert got.returncode == 0, got.stdout + got.stderr
    for ext in EXTENSIONS:
        assert filecmp.cmp(serial.parent / "p4" / ("valley" + ext),
                           quiet / ("valley" + ext), shallow=False), ext


def test_rates_alone_and_exact_budget_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """With the net precipitation handed as each land-surface step's rate
    alone (--no-catch-up) and the budget's quadrature evaluating every
    accepted state (--exact-budget), three processes agree with one: the
    files within the tolerance, the same evaluations of the budget, a
    budget that closes as in one process."""
    serial = generate(build_dir, tmp_path / "serial")
    par = tmp_path / "par"
    shutil.copytree(serial, par)
    options = ["--quiet", "--no-catch-up", "--exact-budget"]
    # The parts' Newton iterations are the solver's own.
    ref = run([str(zelm_exe), "--plain-newton"] + options, serial)
    assert ref.returncode == 0, ref.stdout
    got = run(mpirun + ["-n", "3", str(zelm_exe)] + options, par)
    assert got.returncode == 0, got.stdout + got.stderr
    assert_results_agree(serial, par, "rates alone")
    stats = [dict(line.split() for line in
                  (d / "valley.stats").read_text().splitlines())
             for d in (serial, par)]
    assert int(stats[0]["budget_rhs_evals"]) > 0
    assert abs(int(stats[1]["budget_rhs_evals"]) -
               int(stats[0]["budget_rhs_evals"])) <= 2, stats
    head = (serial / "valley.budget").read_text().split("\n")[0].split()
    inflow, disc = head.index("cum_inflow_m3"), head.index(
        "cum_discrepancy_m3")
    a, b = (np.loadtxt(d / "valley.budget", skiprows=1) for d in (serial, par))
    assert abs(a[-1, disc] - b[-1, disc]) < 1e-4 * a[-1, inflow]


def test_shortfalls_reported_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """Prescribed outflows that the stores cannot deliver (a spring edge
    turned into an overland outflow from a dry surface, an outlet asked for
    more discharge than the channel carries) are reported once each, by the
    first process, in the words and order of the run in one process."""
    serial = generate(build_dir, tmp_path / "serial", "--elements", "120",
                      "--days", "0.05", "--outlet", "-2")
    # The spring's inflow of 86.4 m3/day per edge becomes an outflow, the
    # outlet's 4 320 m3/day twenty times as much.
    ibc = serial / "valley.ibc"
    ibc.write_text(ibc.read_text().replace(" -86.4\n", " 864\n"))
    riv = serial / "valley.riv"
    riv.write_text(riv.read_text().replace(" 4320\n", " 86400\n"))
    par = tmp_path / "par"
    shutil.copytree(serial, par)
    ref = run([str(zelm_exe), "--quiet", "--linear-solver=spgmr"], serial)
    assert ref.returncode == 0, ref.stdout
    got = run(mpirun + ["-n", "3", str(zelm_exe), "--quiet"], par)
    assert got.returncode == 0, got.stdout + got.stderr

    def reports(text):
        lines = [line for line in text.splitlines()
                 if line.startswith("zelm: prescribed")]
        return [(line.split(" from model time ")[0],
                 float(line.split(" from model time ")[1].split()[0]))
                for line in lines]
    want, have = reports(ref.stderr), reports(got.stderr)
    assert [w for w, _ in want] == [h for h, _ in have], got.stderr
    assert any("overland outflow" in w for w, _ in want) and \
        any("outlet segment" in w for w, _ in want), ref.stderr
    # The edges fall short from the start; the outlet once the channel has
    # run down, at a time the solver's path sets within a minute or so.
    for (w, tw), (_, th) in zip(want, have):
        assert abs(tw - th) <= (0 if "edge" in w else 1), (want, have)


def test_restart_saved_states_and_netcdf_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """A run over three processes saves its state, writes NetCDF, shows the
    progress line with its date and answers no question; restarted over
    three processes from the saved state it writes after the save point the
    lines of the run in one process that went through."""
    serial = generate(build_dir, tmp_path / "serial")
    par = tmp_path / "par"
    shutil.copytree(serial, par)
    options = ["--save-state=330", "--netcdf", "--batch", "--progress",
               "--start-date=2021-04-01"]
    # The parts' Newton iteration leaves its residual's water (see above).
    ref = run([str(zelm_exe), "--plain-newton"] + options, serial)
    assert ref.returncode == 0, ref.stdout
    got = run(mpirun + ["-n", "3", str(zelm_exe)] + options, par)
    assert got.returncode == 0, got.stdout + got.stderr
    assert got.stdout == ref.stdout
    assert_results_agree(serial, par, "saving")
    # The NetCDF files written by the three processes together (by the
    # first alone from the gathered fields without the MPI build of NetCDF)
    # are the dataset of the run in one process.
    assert_netcdf_agree(serial, par)
    stats = dict(line.split() for line in
                 (par / "valley.stats").read_text().splitlines())
    assert stats["netcdf_writers"] == \
        ("3" if parallel_netcdf(build_dir) else "1")
    # One progress summary, from the first process, with the date.
    assert got.stderr.count("zelm: done in") == 1, got.stderr
    assert "2021-04-01" in got.stderr
    for name in ("valley.330.init", "valley.nc"):
        assert (par / name).is_file(), name
    # The saved state inside a line's hour (its running sums open) and the
    # final one, of the whole model from the three parts.
    for name in ("valley.330.init", "valley.end.init"):
        assert_states_agree(serial / name, par / name)
    # Restarted over three processes from the state the one-process run
    # saved, in one process from the same state, and over two processes
    # from the state the three parts saved.
    for d, cmd, source in (
            (tmp_path / "r1", [str(zelm_exe), "--plain-newton"], serial),
            (tmp_path / "r3", mpirun + ["-n", "3", str(zelm_exe)], serial),
            (tmp_path / "r2", mpirun + ["-n", "2", str(zelm_exe)], par)):
        shutil.copytree(source, d, ignore=shutil.ignore_patterns(
            "*.GW", "*.surf", "*.stage", "*.rivFlx*", "*.stats", "*.budget",
            "*.nc"))
        r = run(cmd + ["--restart=valley.330.init", "--quiet", "--netcdf"], d)
        assert r.returncode == 0, r.stdout + r.stderr
    assert_results_agree(tmp_path / "r1", tmp_path / "r3", "restart")
    assert_results_agree(tmp_path / "r1", tmp_path / "r2", "restart from parts")
    # The first written time after the restart (inside an hour) holds the
    # mean of the output times since the restart alone, as in one process,
    # though the lines' sums go back to the hour's start.
    assert_netcdf_agree(tmp_path / "r1", tmp_path / "r3")
    lines = (tmp_path / "r3" / "valley.GW").read_text().splitlines()
    assert float(lines[0].split()[0]) > 330


def test_check_and_refused_options_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    d = generate(build_dir, tmp_path / "check")
    serial = run([str(zelm_exe), "--check"], d)
    got = run(mpirun + ["-n", "2", str(zelm_exe), "--check"], d)
    assert serial.returncode == 0 and got.returncode == 0
    assert got.stdout == serial.stdout
    assert not (d / "valley.GW").exists()
    # An option whose row a run over several processes does not honour is
    # refused from the table, once, before anything is read; so is the
    # direct solver, which would factorise the whole model's matrix.
    for option, message in (
            ("--vector=blocked", "--vector: expected a run in one process, "
             "found a run over several"),
            ("--linear-solver=klu", "--linear-solver: expected spgmr, "
             "spgmr-klu or spgmr-ilu in a run over several processes, found "
             "klu")):
        got = run(mpirun + ["-n", "2", str(zelm_exe), option], d)
        assert got.returncode == 1
        assert got.stdout.count("Fatal Error") == 1
        assert got.stdout.endswith("Fatal Error: command line: " + message +
                                   "\n"), got.stdout


def test_netcdf_that_cannot_be_created_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """A NetCDF file that cannot be created ends every process with status
    1 and the one fatal line, before the run replaces any result; none of
    the processes waits for the others."""
    d = generate(build_dir, tmp_path / "blocked")
    (d / "valley.GW").write_text("earlier\n")
    for name in ("valley.nc", "valley.river.nc"):
        (d / name).mkdir()
        got = run(mpirun + ["-n", "3", str(zelm_exe), "--netcdf", "--batch"],
                  d)
        assert got.returncode == 1, got.stdout + got.stderr
        assert got.stdout.count("Fatal Error") == 1, got.stdout
        assert got.stdout.endswith(
            "Fatal Error: " + name + ": NetCDF result file: cannot be created "
            "(Is a directory)\n"), got.stdout
        assert (d / "valley.GW").read_text() == "earlier\n"
        (d / name).rmdir()


def test_block_preconditioner_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """spgmr-klu and spgmr-ilu over several processes precondition every
    process by the factorised (or incompletely factorised) block of its own
    stores: the results agree with the run in one process, with fewer Krylov
    iterations than without a preconditioner."""
    serial = generate(build_dir, tmp_path / "serial", "--output", "60")
    ref = run([str(zelm_exe), "--quiet", "--plain-newton"], serial)
    assert ref.returncode == 0, ref.stdout
    iterations = {}
    for solver in ("spgmr", "spgmr-klu", "spgmr-ilu"):
        d = tmp_path / solver
        shutil.copytree(serial, d, ignore=shutil.ignore_patterns(
            "*.GW", "*.surf", "*.stage", "*.rivFlx*", "*.stats", "*.budget"))
        got = run(mpirun + ["-n", "3", str(zelm_exe), "--quiet",
                            "--linear-solver=" + solver], d)
        assert got.returncode == 0, got.stdout + got.stderr
        # Another linear solve takes the solver along another path of
        # steps: within two per cent of each file's largest value (the
        # infiltration, which switches on as a surface wets, moves most:
        # 1 % from one preconditioner to another, in one process as over
        # several).
        assert_results_agree(serial, d, solver, rtol=2e-2)
        stats = dict(line.split() for line in
                     (d / "valley.stats").read_text().splitlines())
        assert stats["linear_solver_" + solver] == "1"
        iterations[solver] = int(stats["lin_iters"])
    assert iterations["spgmr-klu"] < iterations["spgmr"], iterations
    assert iterations["spgmr-ilu"] < iterations["spgmr"], iterations


def test_auto_chooses_from_the_whole_model_over_several_processes(
        tmp_path, build_dir, zelm_exe, mpirun):
    """Left to auto, the linear solver is chosen from the whole model's
    size, not a process's part: a mesh of more than 1 000 stores (parts of
    fewer) takes the incompletely factorised preconditioner over two
    processes as in one."""
    serial = tmp_path / "serial"
    serial.mkdir()
    subprocess.run([str(build_dir / "tools" / "zelm_gen"), "--elements",
                    "500", "--days", "0.0139", "--output", "10",
                    str(serial / "valley")], check=True,
                   stdout=subprocess.DEVNULL)
    parts = tmp_path / "parts"
    shutil.copytree(serial, parts)
    for cmd, d in (([str(zelm_exe), "--quiet"], serial),
                   (mpirun + ["-n", "2", str(zelm_exe), "--quiet"], parts)):
        got = run(cmd, d)
        assert got.returncode == 0, got.stdout + got.stderr
        stats = dict(line.split() for line in
                     (d / "valley.stats").read_text().splitlines())
        assert stats["linear_solver_spgmr-ilu"] == "1", d
        assert stats["linear_solver_auto"] == "1", d
