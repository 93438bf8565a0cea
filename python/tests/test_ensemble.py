"""Ensembles: members that set calibration multipliers by name, run in
directories of their own, one summary table; a failing member is reported
and the others run on; over several processes the table is the same."""

import os
import shutil
import subprocess

import pytest


def make(build_dir, d):
    d.mkdir()
    subprocess.run([str(build_dir / "tools" / "zelm_gen"), "--elements",
                    "120", "--days", "0.5", str(d / "valley")], check=True,
                   stdout=subprocess.DEVNULL)
    (d / "members.txt").write_text(
        "# the project as it is, a wetter soil, a member that cannot run\n"
        "KsatH=1\n"
        "KsatH=1.5 Rough=0.7 label=rough\n"
        "Beta=0.5 dir=elsewhere/broken\n")
    return d


def table(path):
    lines = path.read_text().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def test_members_run_in_their_own_directories(tmp_path, build_dir, zelm_exe):
    d = make(build_dir, tmp_path / "e")
    run = subprocess.run([str(zelm_exe), "--ensemble=members.txt", "valley"],
                         cwd=d, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout
    rows = table(d / "valley.ensemble")
    assert [r["member"] for r in rows] == ["member1", "rough", "member3"]
    assert rows[0]["status"] == "ok" and rows[1]["status"] == "ok"
    assert rows[2]["status"].startswith("failed: Fatal Error")
    assert (d / "valley.members" / "member1" / "valley.GW").is_file()
    assert (d / "valley.members" / "rough" / "valley.calib").read_text(
        ).split()[0] == "1.5"
    assert (d / "elsewhere" / "broken").is_dir()
    # The first member is the project itself: its peak is the peak of the
    # project's own run, and scored against its own hydrograph it is
    # perfect.
    assert float(rows[0]["peak_m3_per_day"]) > 0
    assert float(rows[1]["peak_m3_per_day"]) != float(rows[0]["peak_m3_per_day"])
    obs = d / "valley.members" / "member1" / "valley.hydrograph"
    shutil.copy(obs, d / "observed.txt")
    run = subprocess.run([str(zelm_exe), "--ensemble=members.txt",
                          "--observed=observed.txt", "valley"], cwd=d,
                         capture_output=True, text=True, timeout=300)
    rows = table(d / "valley.ensemble")
    assert float(rows[0]["nse"]) == 1.0
    assert float(rows[0]["volume_error_pct"]) == 0.0
    assert float(rows[1]["nse"]) < 1.0


def test_over_several_processes_the_table_is_the_same(tmp_path, build_dir,
                                                     zelm_exe):
    mpirun = shutil.which("mpirun")
    cache = build_dir / "CMakeCache.txt"
    if mpirun is None or "ZELM_SANITIZE:BOOL=ON" in cache.read_text():
        pytest.skip("needs mpirun and a build without sanitizers")
    d = make(build_dir, tmp_path / "e")
    subprocess.run([str(zelm_exe), "--ensemble=members.txt", "valley"],
                   cwd=d, check=True, capture_output=True, timeout=300)
    one = (d / "valley.ensemble").read_text()
    flags = ["--oversubscribe"] + (
        ["--allow-run-as-root"] if os.geteuid() == 0 else [])
    run = subprocess.run([mpirun, *flags, "-n", "2", str(zelm_exe),
                          "--ensemble=members.txt", "valley"], cwd=d,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (d / "valley.ensemble").read_text() == one
    assert run.stdout.count("Ensemble of 3 members") == 1


def test_a_bad_members_file_is_refused(tmp_path, build_dir, zelm_exe):
    d = make(build_dir, tmp_path / "e")
    (d / "members.txt").write_text("KsatH=1\nKsat=2\n")
    run = subprocess.run([str(zelm_exe), "--ensemble=members.txt", "valley"],
                         cwd=d, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "members.txt: line 2" in run.stdout and "Ksat" in run.stdout


@pytest.mark.parametrize("members, says", [
    ("KsatH=2 dir=. label=here\n",
     "line 1: dir: expected a directory of the member's own, found the "
     "directory of the project's inputs"),
    ("KsatH=2 dir=sub/.. label=here\n", "the directory of the project's inputs"),
    ("KsatH=2 dir=twin\nKsatH=3 dir=twin/ label=b\n",
     "line 2: dir: expected a directory of the member's own, found the "
     "directory of member member1"),
])
def test_a_member_directory_that_is_not_its_own_is_refused_untouched(
        tmp_path, build_dir, zelm_exe, members, says):
    d = make(build_dir, tmp_path / "e")
    (d / "sub").mkdir()
    before = {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}
    (d / "members.txt").write_text(members)
    run = subprocess.run([str(zelm_exe), "--ensemble=members.txt", "valley"],
                         cwd=d, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert says in run.stdout, run.stdout
    after = {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()
             and p.name not in ("members.txt", "valley.lock")}
    del before["members.txt"]
    assert after == before
    assert not (d / "twin").exists()


def test_an_ensemble_is_locked_as_a_run_is(tmp_path, build_dir, zelm_exe):
    import fcntl
    d = make(build_dir, tmp_path / "e")
    (d / "members.txt").write_text("KsatH=2\n")
    with open(d / "valley.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run = subprocess.run([str(zelm_exe), "--ensemble=members.txt",
                              "valley"], cwd=d, capture_output=True,
                             text=True, timeout=60)
    assert run.returncode == 1
    assert "valley.lock: run lock: expected no other run of valley" in run.stdout
    assert not (d / "valley.members").exists()
    assert not (d / "valley.ensemble").exists()


@pytest.mark.parametrize("option, what", [
    ("--ensemble=pipe", "pipe: file type: expected a regular file, found a "
     "named pipe (FIFO)"),
    ("--observed=pipe", "pipe: file type: expected a regular file, found a "
     "named pipe (FIFO)"),
])
def test_inputs_of_an_ensemble_on_a_named_pipe_are_refused_at_once(
        tmp_path, build_dir, zelm_exe, option, what):
    d = make(build_dir, tmp_path / "e")
    os.mkfifo(d / "pipe")
    args = [option] if option.startswith("--ensemble") else [
        "--ensemble=members.txt", option]
    run = subprocess.run([str(zelm_exe), *args, "valley"], cwd=d,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert what in run.stdout, run.stdout
