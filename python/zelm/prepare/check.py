"""The check of a prepared project with the model itself.

With a zelm that offers ``--check`` the project is checked that way;
otherwise a copy of the project runs for two hours of model time in a
scratch directory, which reads every file, initializes the model and
takes the solver through its first steps.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

from .errors import PrepareError

EXTENSIONS = (".riv", ".mesh", ".att", ".soil", ".geol", ".lc", ".forc",
              ".ibc", ".para", ".calib", ".start", ".init")


def find_zelm(explicit=None):
    if explicit:
        if not os.access(explicit, os.X_OK):
            raise PrepareError(f"--zelm: {explicit}: not an executable")
        return explicit
    build = os.environ.get("ZELM_BUILD_DIR")
    if build and os.access(os.path.join(build, "zelm"), os.X_OK):
        return os.path.join(build, "zelm")
    return shutil.which("zelm")


def _has_option(exe, cwd, option):
    try:
        r = subprocess.run([exe, "--help"], cwd=cwd, capture_output=True,
                           text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return option in r.stdout


def _has_check(exe, cwd):
    return _has_option(exe, cwd, "--check")


def spin_up(prefix, explicit, days, tolerance, timeout=3600):
    """Brings the project at prefix to rest with zelm --spin-up, which
    writes prefix.init; returns (the line to print, whether the state was
    written)."""
    exe = find_zelm(explicit)
    if exe is None:
        return ("spin-up: skipped (no zelm program found; give --zelm or set "
                "ZELM_BUILD_DIR)", False)
    exe = os.path.abspath(exe)
    prefix = pathlib.Path(prefix)
    cwd = str(prefix.parent)
    if not _has_option(exe, cwd, "--spin-up"):
        return f"spin-up: skipped ({exe} has no --spin-up)", False
    cmd = [exe, f"--spin-up={days:g}", f"--spin-up-tolerance={tolerance:g}",
           prefix.name]
    # The project is complete before the spin-up starts: a spin-up that
    # fails or runs out of time leaves it starting from its first guess of
    # the state, which the warning says, rather than failing the whole
    # preparation (the check that follows still refuses a project zelm
    # cannot read).
    retry = (f"the project starts from its first guess of the state; "
             f"'zelm --spin-up=DAYS {prefix.name}' in {cwd or '.'} tries "
             f"again (another --linear-solver may get through)")
    try:
        r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return (f"warning: spin-up: zelm --spin-up did not finish within "
                f"{timeout} s: {retry}", False)
    if r.returncode != 0:
        return (f"warning: spin-up: zelm --spin-up failed (status "
                f"{r.returncode}: {_tail(r.stdout + r.stderr, 2)}): {retry}",
                False)
    lines = [ln for ln in r.stdout.splitlines() if ln.startswith("spin-up:")]
    return (lines[-1] if lines else "spin-up: done"), True


def _tail(text, n=5):
    lines = [ln for ln in text.strip().splitlines() if ln.strip()]
    return " | ".join(lines[-n:])


def check(prefix, explicit=None, timeout=600):
    """Checks the project at prefix; returns one line saying how, raises
    PrepareError when zelm refuses the project."""
    exe = find_zelm(explicit)
    if exe is None:
        return ("check: skipped (no zelm program found; give --zelm or set "
                "ZELM_BUILD_DIR)")
    exe = os.path.abspath(exe)
    prefix = pathlib.Path(prefix)
    name = prefix.name
    with tempfile.TemporaryDirectory(prefix="zelm-check-") as tmp:
        for ext in EXTENSIONS:
            src = prefix.with_name(name + ext)
            if src.exists():
                shutil.copy(src, os.path.join(tmp, name + ext))
        if _has_check(exe, tmp):
            cmd, how = [exe, "--check", name], "zelm --check"
        else:
            _shorten(os.path.join(tmp, name + ".para"), 120)
            cmd, how = [exe, name], "a two-hour run of zelm"
        try:
            r = subprocess.run(cmd, cwd=tmp, capture_output=True, text=True,
                               timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise PrepareError(f"check: {how} did not finish within "
                               f"{timeout} s")
        if r.returncode != 0:
            raise PrepareError(
                f"check: {how} refused the project (status {r.returncode}): "
                f"{_tail(r.stdout + r.stderr)}")
    warnings = _warnings(r.stdout)
    if warnings:
        return f"check: {how} passed with warnings: " + " | ".join(warnings)
    return f"check: {how} passed"


def _warnings(text):
    """The lines of the check's warnings section, none when it says
    none."""
    lines = text.splitlines()
    if "Warnings" not in [ln.strip() for ln in lines]:
        return []
    k = [ln.strip() for ln in lines].index("Warnings")
    body = []
    for ln in lines[k + 1:]:
        if not ln.startswith(" "):
            break
        body.append(ln.strip())
    return [] if body == ["none"] else body


def _shorten(para, minutes):
    """Cuts the run of a run-control file written by the writer to at most
    `minutes`."""
    lines = open(para, encoding="ascii").read().splitlines()
    # Line 14 holds start, end and the output type (solver 1: no group of
    # solver settings before it).
    start, end, kind = lines[13].split()
    lines[13] = f"{start} {min(float(end), minutes):.12g} {kind}"
    with open(para, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
