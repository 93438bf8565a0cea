"""From a terrain model to a project: ``python3 -m zelm prepare``.

    python3 -m zelm prepare --dem DEM.tif --outlet X,Y --out DIR/NAME \\
        --station WEATHER.csv [options]

Delineates the catchment upstream of the outlet on the DEM, meshes it with
its channels on element edges, builds the river network, assigns soil,
geology and land-cover classes and the stations' weather, and writes the
ten project files DIR/NAME.* (with a run-control file of documented
defaults), DIR/NAME.start (the calendar date of model time 0) and a map
DIR/NAME-map.png; then checks the project with zelm. ``--help`` lists the
options.
"""

import argparse
import re
import sys

from .errors import PrepareError

DEFAULTS_DOC = """\
defaults written to the run-control file: every result switched on at the
output interval, with output times one minute apart (every line a mean
over its interval); unsaturated-zone mode 2, diffusion-wave overland flow
(--surface-mode) and channel flow; tolerances 1e-3 (relative) and 1e-5 m (absolute); first
solver step 1 min, largest 30 min; land-surface step 60 min; the run from
0 to the end of the forcing (or --days). Calibration multipliers are all 1.
Parameter tables: the CSV files in zelm/prepare/tables/ are the defaults
and templates (header 'name [unit]')."""


def _pair(text, what):
    try:
        x, y = (float(v) for v in text.split(","))
    except ValueError:
        raise PrepareError(f"--{what}: '{text}': expected X,Y")
    return x, y


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m zelm prepare",
        description="Build a zelm project from a DEM, class maps and "
                    "station weather.",
        epilog=DEFAULTS_DOC,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    a = p.add_argument
    a("--dem", required=True, help="DEM raster in a projected system (m)")
    a("--outlet", required=True, help="X,Y of the outlet, DEM coordinates")
    a("--out", required=True, help="DIR/NAME of the project files")
    a("--station", action="append", default=[], metavar="FILE[@X,Y]",
      help="station weather CSV and its place (repeat for several; each "
           "element takes its nearest station)")
    a("--stations", default=None, metavar="CSV",
      help="a list of stations, one a row: columns file, x, y (files "
           "relative to the list); adds to --station")
    a("--snap-distance", type=float, default=None, metavar="M",
      help="search radius for the outlet's channel cell (default 5 cells)")
    a("--channel-area", type=float, default=None, metavar="M2",
      help="contributing area where channels begin (default 2%% of the "
           "catchment)")
    a("--max-area", type=float, default=None, metavar="M2",
      help="largest element area (default catchment / 500)")
    a("--channel-element-area", type=float, default=None, metavar="M2",
      help="element area next to channels (default max-area / 4)")
    a("--channel-distance", type=float, default=None, metavar="M",
      help="distance from the channels over which elements grow to the "
           "largest area (default 3 element sizes)")
    a("--simplify", type=float, default=None, metavar="M",
      help="tolerance for outline and channels (default a fifth of the "
           "element size, at least one cell)")
    a("--min-angle", type=float, default=20.0, metavar="DEG",
      help="smallest triangle angle wanted; below it a warning (default 20)")
    a("--split-wedges", action="store_true",
      help="split every element whose three nodes lie on channels (a wedge "
           "between channels that meet or run side by side, at their bank "
           "height) at its centre and mesh again")
    a("--condition", choices=("breach", "fill"), default="breach",
      help="how the DEM is made to drain: breach pits through their dams "
           "(least-cost carving) and fill what remains, or fill only "
           "(default breach)")
    a("--breach-depth", type=float, default=10.0, metavar="M",
      help="highest dam, above the pit, that breaching cuts through; "
           "higher dams are filled (default 10 m)")
    a("--channel-geometry", choices=("area", "order"), default="area",
      help="bankfull width and depth from the contributing area (power "
           "laws, --channel-width, --channel-depth, or --channel-table) or "
           "from the river table by Strahler order (default area)")
    a("--channel-width", default=None, metavar="A,B",
      help="bankfull width A * (area km2)^B in m (default 2.70,0.352)")
    a("--channel-depth", default=None, metavar="C,F",
      help="bankfull depth C * (area km2)^F in m (default 0.30,0.213)")
    a("--channel-table", default=None, metavar="CSV",
      help="bankfull width and depth by class of contributing area "
           "(columns area [km2], width [m], depth [m])")
    a("--spin-up", type=float, default=None, metavar="DAYS",
      help="run the project on its own forcing, repeated, for at most "
           "DAYS until the storage changes by less than --spin-up-tolerance "
           "per day, and start from that state (default 120; a project of "
           "more than 20 000 elements is spun up only when --spin-up is "
           "given)")
    a("--spin-up-tolerance", type=float, default=0.5, metavar="MM_PER_DAY",
      help="change of the catchment's storage per day that counts as at "
           "rest (default 0.5 mm/day)")
    a("--no-spin-up", action="store_true",
      help="start from the water table at --water-table-depth")
    a("--min-bed-slope", type=float, default=1e-4,
      help="least fall of channel banks and beds (default 1e-4)")
    a("--min-ground-slope", type=float, default=1e-4,
      help="least fall of the ground from a hollow or flat towards the "
           "outlet (default 1e-4)")
    a("--aquifer-depth", default="5", metavar="M|RASTER",
      help="depth of the aquifer bottom below ground (default 5 m)")
    a("--water-table-depth", type=float, default=1.0, metavar="M",
      help="initial depth of the water table (default 1 m)")
    a("--soil", default="1", metavar="CLASS|RASTER")
    a("--geology", default="1", metavar="CLASS|RASTER")
    a("--landcover", default="2", metavar="CLASS|RASTER")
    a("--soil-table", default=None, metavar="CSV")
    a("--geology-table", default=None, metavar="CSV")
    a("--landcover-table", default=None, metavar="CSV")
    a("--river-table", default=None, metavar="CSV",
      help="channel shape and material by Strahler order")
    a("--macropores", action="store_true",
      help="macropores act in every element")
    a("--start-date", default=None, metavar="YYYY-MM-DD[THH:MM]",
      help="model time 0, UTC (default the start of the common record)")
    a("--days", type=float, default=None,
      help="length of the run (default the common record)")
    a("--wind-height", type=float, default=10.0, metavar="M",
      help="height of the wind measurements (default 10 m)")
    a("--melt-factor", type=float, default=3.0, metavar="MM_PER_DEGC_DAY",
      help="degree-day factor of snowmelt (default 3 mm/degC/day)")
    a("--output-interval", type=int, default=60, metavar="MIN")
    a("--reltol", type=float, default=1e-3,
      help="relative tolerance of the solver (default 1e-3)")
    a("--abstol", type=float, default=1e-5, metavar="M",
      help="absolute tolerance of the solver (default 1e-5 m)")
    a("--outlet-condition", choices=("normal", "critical"), default="normal",
      help="flow through the outlet at normal or critical depth")
    a("--surface-mode", choices=("diffusion", "kinematic"),
      default="diffusion",
      help="overland flow law written to the run control (default "
           "diffusion wave)")
    a("--zelm", default=None, metavar="PATH",
      help="zelm program for the check (default: ZELM_BUILD_DIR/zelm, "
           "then zelm on PATH)")
    a("--no-check", action="store_true", help="skip the check with zelm")
    a("--no-map", action="store_true", help="skip the PNG map")
    return p


def _join_negative_values(argv):
    """'--outlet -84.2,36.6' as '--outlet=-84.2,36.6': a value that begins
    with a minus sign and a digit is a value, not an option."""
    out = []
    k = 0
    while k < len(argv):
        a = argv[k]
        if (a.startswith("--") and "=" not in a and k + 1 < len(argv) and
                re.match(r"^-[0-9.]", argv[k + 1])):
            out.append(f"{a}={argv[k + 1]}")
            k += 2
            continue
        out.append(a)
        k += 1
    return out


def parse_args(argv):
    """The options of one invocation."""
    return parser().parse_args(_join_negative_values(list(argv)))


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        from .pipeline import run
        run(args, out=sys.stdout)
    except PrepareError as err:
        sys.stdout.write(f"prepare: {err}\n")
        return 1
    return 0
