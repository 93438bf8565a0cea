#!/usr/bin/python3
"""Calibrates three multipliers of the example valley against a hydrograph.

The "observed" outlet hydrograph is synthetic: the example valley run with
known multipliers of the saturated zone's horizontal conductivity (KsatH),
the overland Manning roughness (Rough) and the channel roughness
(rivRough). The script forgets them and finds them again with
scipy.optimize.differential_evolution, maximising the Nash-Sutcliffe
efficiency of the outlet discharge; every generation's candidate parameter
sets run in parallel processes, each in a directory of its own.

    /usr/bin/python3 examples/calibration/calibrate.py [--days 2] [--workers 8]

Needs the zelm program (build/zelm: scripts/example.sh builds it).
"""

import argparse
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import differential_evolution

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from zelm.calib import write_calib  # noqa: E402

NAMES = ("KsatH", "Rough", "rivRough")
TRUTH = (1.6, 0.6, 1.3)
BOUNDS = [(0.5, 2.0)] * 3
INPUTS = ("riv", "mesh", "att", "soil", "geol", "lc", "forc", "ibc", "para")
END_TIME_TOKEN = 42  # position of EndTime among the run-control values


def outlet_segments(riv_path):
    """0-based numbers of the segments that drain out of the valley: the
    river file's segment records are index, from and to node, downstream
    segment (negative: an outlet), banks, shape, material, initial
    condition, boundary series and reservoir."""
    tokens = pathlib.Path(riv_path).read_text().split()
    n = int(tokens[0])
    return [k for k in range(n) if int(tokens[1 + 11 * k + 3]) < 0]


def prepare(work, days):
    """A copy of the example valley in `work`, shortened to `days`."""
    src = REPO / "examples" / "valley"
    work.mkdir(parents=True, exist_ok=True)
    for ext in INPUTS:
        shutil.copy(src / f"valley.{ext}", work / f"valley.{ext}")
    para = (work / "valley.para").read_text().split()
    para[END_TIME_TOKEN] = repr(days * 1440.0)
    (work / "valley.para").write_text(" ".join(para) + "\n")
    return work


def discharge(args):
    """Outlet discharge (m3/day, one value per output time) of the valley
    in `template` run with the multipliers `x`."""
    template, x, zelm = args
    with tempfile.TemporaryDirectory(dir=template.parent) as tmp:
        run = pathlib.Path(tmp)
        for ext in INPUTS:
            os.link(template / f"valley.{ext}", run / f"valley.{ext}")
        write_calib(run / "valley.calib", **dict(zip(NAMES, x)))
        done = subprocess.run([zelm, "valley"], cwd=run,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        table = np.loadtxt(run / "valley.rivFlx1", ndmin=2)
    columns = [1 + k for k in outlet_segments(template / "valley.riv")]
    return table[:, columns].sum(axis=1)


def nash_sutcliffe(sim, obs):
    return 1.0 - np.sum((sim - obs) ** 2) / np.sum((obs - obs.mean()) ** 2)


class Objective:
    """1 - NSE of a candidate against the observed hydrograph (2 for a run
    that fails), evaluated for a whole generation at once in parallel."""

    def __init__(self, template, observed, zelm):
        self.template, self.observed, self.zelm = template, observed, zelm

    def __call__(self, x):
        sim = discharge((self.template, x, self.zelm))
        return 2.0 if sim is None else 1.0 - nash_sutcliffe(sim, self.observed)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--days", type=float, default=2.0,
                   help="simulated span of every run, days (2)")
    p.add_argument("--workers", type=int, default=os.cpu_count(),
                   help="parallel runs (all cores)")
    p.add_argument("--generations", type=int, default=8,
                   help="generations of the evolution (8)")
    p.add_argument("--zelm", default=str(REPO / "build" / "zelm"))
    p.add_argument("--work", default=str(REPO / "out" / "calibration"))
    a = p.parse_args(argv)

    template = prepare(pathlib.Path(a.work) / "valley", a.days)
    observed = discharge((template, TRUTH, a.zelm))
    if observed is None:
        sys.exit("the synthetic observation run failed")
    np.savetxt(template.parent / "observed.txt", observed)
    print(f"observed hydrograph: {len(observed)} values, "
          f"peak {observed.max():.1f} m3/day, truth "
          + ", ".join(f"{n}={v}" for n, v in zip(NAMES, TRUTH)))

    with multiprocessing.Pool(a.workers) as pool:
        result = differential_evolution(
            Objective(template, observed, a.zelm), BOUNDS, seed=1,
            maxiter=a.generations, popsize=6, tol=1e-6, polish=False,
            updating="deferred", workers=pool.map)
    print("fitted: " + ", ".join(f"{n}={v:.3f}"
                                 for n, v in zip(NAMES, result.x)))
    print(f"Nash-Sutcliffe efficiency {1 - result.fun:.5f} after "
          f"{result.nfev} runs")
    return result


if __name__ == "__main__":
    main()
