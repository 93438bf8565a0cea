"""Runs real and realistic terrain as a new user would: each DEM prepared
with `python3 -m zelm prepare` and its defaults, six days of weather with a
77.5 mm storm (2.5 mm/h over 31 hours from hour 6), then zelm with its
defaults. Prints one table row per terrain: elements, segments, model days,
internal steps, convergence and error-test failures, wall and CPU time
of the run, the lowest store the budget saw and the budget's closure.

    PYTHONPATH=python /usr/bin/python3 bench/real_terrain.py \
        [--zelm build/zelm] [--work DIR] [--days 6] [--timeout 600] \
        [--only NAME] [--elements N] [--spin-up] [--prepare-only] \
        [ZELM OPTIONS...]

Terrains: `terra700` and `terra250` (the r-cran-terra elevation raster
warped to UTM 32N at its own 700 m and at 250 m), `volcano` (R's volcano,
10 m cells) and `rough` (fractal hills, pits, a terrace, an incised valley
with a floodplain, 25 m cells over 3 km); `terra120c`, `terra90c`,
`terra150c` (the raster warped by cubic convolution to 120, 90 and 150 m:
a river inside the north-west of the largest basin, through two storms
of 77.5 and 60 mm, and the outlets of the second and third largest
basins), `terra120b` (bilinear at 120 m, the fourth basin), `volcano5`
(the volcano resampled to 5 m) and `rough5`, `rough11` (the synthetic
landscape from other seeds); all prepared with the default element size;
and at scale, `terra50` (the raster resampled to 50 m by
cubic splines, its largest catchment, 1 226 km2) and `rough30` (the
synthetic landscape over 30 km on 30 m cells), meshed to about
--elements N elements (default 100 000; prepare's --max-area found by
preparing once, then once more with the area scaled by the count's
error). The run goes on from the prepared project as it was written
(with --spin-up the preparation spins it up, its default; without, the
large projects start from prepare's first guess of the state, as the
spin-up of a large project takes longer than its run). Options after the
known ones are passed to zelm. The projects stay in WORK/NAME[-N]/proj.

At scale, one day (the day of the storm):

    PYTHONPATH=python /usr/bin/python3 bench/real_terrain.py --days 1 \
        --only terra50 --elements 100000 --work /tmp/terrain-projects
"""

import argparse
import io
import pathlib
import resource
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from zelm.prepare import landscapes, parser, synthetic  # noqa: E402
from zelm.prepare.pipeline import run as prepare  # noqa: E402

TERRAINS = {
    "terra700": lambda p: landscapes.terra_elevation(p),
    "terra250": lambda p: landscapes.terra_elevation(p, cell=250.0),
    "volcano": lambda p: landscapes.volcano(
        p, REPO / "tests" / "data" / "terrain" / "volcano.txt"),
    "rough": lambda p: landscapes.rough_valley(p),
    # Terrain the default terrains above did not show: other cell sizes and
    # resampling of the raster, other basins of it than the largest (the
    # outlet of the basin of that rank, by flow accumulation, or a point on
    # a river inside one), the volcano on 5 m cells, the synthetic
    # landscape from other seeds.
    "terra120c": lambda p: landscapes.terra_elevation(p, cell=120.0,
                                                      resample="cubic"),
    "terra90c": lambda p: landscapes.terra_elevation(p, cell=90.0,
                                                     resample="cubic"),
    "terra150c": lambda p: landscapes.terra_elevation(p, cell=150.0,
                                                      resample="cubic"),
    "terra120b": lambda p: landscapes.terra_elevation(p, cell=120.0),
    "volcano5": lambda p: landscapes.volcano(
        p, REPO / "tests" / "data" / "terrain" / "volcano.txt", cell=5.0),
    "rough5": lambda p: landscapes.rough_valley(p, seed=5),
    "rough11": lambda p: landscapes.rough_valley(p, seed=11),
}
# Where the outlet of a terrain is not where its largest catchment leaves
# the raster: the rank of its basin, or a point (x, y) on a river.
OUTLETS = {
    "terra120c": (292431.0, 5520204.0),
    "terra90c": 1,
    "terra150c": 2,
    "terra120b": 3,
}
# Storms other than the one of every terrain, (first hour, last hour,
# mm/h): on the 120 m raster two, 77.5 mm and then 60 mm.
STORMS = {"terra120c": [(6, 37, 2.5), (80, 100, 3.0)]}
# Terrains meshed to a given number of elements.
AT_SCALE = {
    "terra50": lambda p: landscapes.terra_elevation(
        p, cell=50.0, resample="cubicspline"),
    "rough30": lambda p: landscapes.rough_valley(p, n=1000, dx=30.0),
}


def catchment_area(dem):
    """Area (m2) draining to the outlet `landscapes.outlet_of` finds."""
    from zelm.prepare import terrain
    grid = terrain.read_dem(dem)
    filled = terrain.fill_depressions(grid.z)
    recv = terrain.flow_directions(filled, grid.dx, grid.dy)
    return float(terrain.accumulate(recv, grid.cell_area).acc.max())


def elements_of(proj, name):
    return int((proj / f"{name}.mesh").read_text().split()[0])


def _prepare(args, name):
    """Prepares a project, printing prepare's spin-up line (how many passes,
    at rest or not, or why the spin-up failed) above the terrain's row."""
    out = io.StringIO()
    prepare(args, out)
    for line in out.getvalue().splitlines():
        if line.startswith(("spin-up:", "warning: spin-up")):
            print(f"{name}: {line}", flush=True)


def prepared(work, name, days, elements=None, spin_up=True, zelm=None):
    d = work / (name if elements is None else f"{name}-{elements}")
    d.mkdir(parents=True, exist_ok=True)
    dem = {**TERRAINS, **AT_SCALE}[name](d / "dem.tif")
    station = d / "station.csv"
    synthetic.write_station(station, days=int(days) + 1,
                            storm=STORMS.get(name, (6, 37, 2.5)))
    at = OUTLETS.get(name, 0)
    x, y = at if isinstance(at, tuple) else landscapes.outlet_of(dem, at)
    argv = ["--dem", str(dem), "--outlet", f"{x},{y}", "--out",
            str(d / "proj" / name), "--station", str(station), "--days",
            str(days), "--no-map", "--no-check"]
    # The spin-up with the zelm that runs the project.
    argv += ["--zelm", zelm] if zelm else []
    if not spin_up:
        argv.append("--no-spin-up")
    if elements is None:
        _prepare(parser().parse_args(argv), name)
        return d / "proj", name
    # A first guess from the catchment's area (channels refine the mesh
    # near them by about a fifth), then once more scaled by the error.
    max_area = 1.2 * catchment_area(dem) / elements
    for attempt in range(2):
        last = attempt == 1
        extra = ["--max-area", f"{max_area:.6g}"]
        # Asked for, the spin-up runs at any size.
        extra += ["--spin-up", "120"] if last and spin_up else []
        if not last:
            extra.append("--no-spin-up")
        _prepare(parser().parse_args(argv + extra), name)
        ne = elements_of(d / "proj", name)
        if not last:
            max_area *= ne / elements
    return d / "proj", name


def _children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def stats(path):
    out = {}
    for line in path.read_text().splitlines():
        k, _, v = line.partition(" ")
        out[k] = v
    return out


def budget(path):
    rows = [ln.split("\t") for ln in path.read_text().splitlines()]
    return dict(zip(rows[0], rows[-1]))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--zelm", default=str(REPO / "build" / "zelm"))
    a.add_argument("--work", default="/tmp/zelm_real_terrain")
    a.add_argument("--days", type=float, default=6)
    a.add_argument("--timeout", type=float, default=600)
    a.add_argument("--only", action="append", default=None)
    a.add_argument("--elements", type=int, default=100000)
    a.add_argument("--spin-up", action="store_true")
    a.add_argument("--prepare-only", action="store_true")
    args, zelm_opts = a.parse_known_args()
    work = pathlib.Path(args.work)
    args.zelm = str(pathlib.Path(args.zelm).resolve())
    print("| terrain | elements | segments | days | steps | conv. fail | "
          "err. fail | wall s | cpu s | lowest store m | closure |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.only or TERRAINS:
        t0 = time.perf_counter()
        if name in AT_SCALE:
            proj, pname = prepared(work, name, args.days, args.elements,
                                   args.spin_up, zelm=args.zelm)
        else:
            proj, pname = prepared(work, name, args.days, zelm=args.zelm)
        if args.prepare_only:
            print(f"prepared {proj / pname} in "
                  f"{time.perf_counter() - t0:.0f} s", flush=True)
            continue
        ne = elements_of(proj, pname)
        nr = int((proj / f"{pname}.riv").read_text().split()[0])
        # CPU time as well as wall time: on a shared machine the wall time
        # grows with the load, the run's CPU time much less.
        cpu0 = _children_cpu()
        t0 = time.perf_counter()
        try:
            r = subprocess.run([args.zelm, "--quiet", "--batch", *zelm_opts,
                                pname], cwd=proj, capture_output=True,
                               text=True, timeout=args.timeout,
                               stdin=subprocess.DEVNULL)
            status = r.returncode
            err = r.stderr
        except subprocess.TimeoutExpired:
            status, err = "timeout", ""
        wall = time.perf_counter() - t0
        cpu = _children_cpu() - cpu0
        if status != 0:
            print(f"| {name} | {ne} | {nr} | {args.days:g} | {status} | | | "
                  f"{wall:.1f} | {cpu:.1f} | | |")
            continue
        s = stats(proj / f"{pname}.stats")
        b = budget(proj / f"{pname}.budget")
        lowest = "none below -10 abstol"
        if "negative store" in err:
            lowest = err.strip().splitlines()[0].rsplit(":", 1)[-1].strip()
        closure = float(b["cum_discrepancy_m3"]) / float(b["cum_inflow_m3"])
        print(f"| {name} | {ne} | {nr} | {args.days:g} | {s['steps']} | "
              f"{s['nonlin_conv_fails']} | "
              f"{s['err_test_fails']} | {wall:.1f} | {cpu:.1f} | {lowest} | "
              f"{closure:.2e} |", flush=True)


if __name__ == "__main__":
    main()
