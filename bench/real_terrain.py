"""Runs real and realistic terrain as a new user would: each DEM prepared
with `python3 -m zelm prepare` and its defaults, six days of weather with a
77.5 mm storm (2.5 mm/h over 31 hours from hour 6), then zelm with its
defaults. Prints one table row per terrain: elements, segments, model days,
internal steps, convergence and error-test failures, wall time, the lowest
store the budget saw and the budget's closure.

    PYTHONPATH=python /usr/bin/python3 bench/real_terrain.py \
        [--zelm build/zelm] [--work DIR] [--days 6] [--timeout 600] \
        [--only NAME] [ZELM OPTIONS...]

Terrains: `terra` (the r-cran-terra elevation raster warped to UTM 32N at
its own 700 m and at 250 m), `volcano` (R's volcano, 10 m cells) and
`rough` (fractal hills, pits, a terrace, an incised valley with a
floodplain, 25 m cells). Options after the known ones are passed to zelm.
"""

import argparse
import io
import pathlib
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
}


def prepared(work, name, days):
    d = work / name
    d.mkdir(parents=True, exist_ok=True)
    dem = TERRAINS[name](d / "dem.tif")
    station = d / "station.csv"
    synthetic.write_station(station, days=int(days) + 1,
                            storm=(6, 37, 2.5))
    x, y = landscapes.outlet_of(dem)
    argv = ["--dem", str(dem), "--outlet", f"{x},{y}", "--out",
            str(d / "proj" / name), "--station", str(station), "--days",
            str(days), "--no-map", "--no-check"]
    prepare(parser().parse_args(argv), io.StringIO())
    return d / "proj", name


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
    args, zelm_opts = a.parse_known_args()
    work = pathlib.Path(args.work)
    args.zelm = str(pathlib.Path(args.zelm).resolve())
    print("| terrain | elements | segments | days | steps | conv. fail | "
          "err. fail | wall s | lowest store m | closure |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in args.only or TERRAINS:
        proj, pname = prepared(work, name, args.days)
        ne = int((proj / f"{pname}.mesh").read_text().split()[0])
        nr = int((proj / f"{pname}.riv").read_text().split()[0])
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
        if status != 0:
            print(f"| {name} | {ne} | {nr} | {args.days:g} | {status} | | | "
                  f"{wall:.1f} | | |")
            continue
        s = stats(proj / f"{pname}.stats")
        b = budget(proj / f"{pname}.budget")
        lowest = "none below -10 abstol"
        if "negative store" in err:
            lowest = err.strip().splitlines()[0].rsplit(":", 1)[-1].strip()
        closure = float(b["cum_discrepancy_m3"]) / float(b["cum_inflow_m3"])
        print(f"| {name} | {ne} | {nr} | {args.days:g} | {s['steps']} | "
              f"{s['nonlin_conv_fails']} | "
              f"{s['err_test_fails']} | {wall:.1f} | {lowest} | "
              f"{closure:.2e} |", flush=True)


if __name__ == "__main__":
    main()
