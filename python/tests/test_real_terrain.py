"""A real terrain model prepared with the defaults and run through a storm:
R's volcano (10 m cells), two days with a 77.5 mm storm. No store may fall
below zero and the water budget must close to 1e-4 of the input."""

import io
import subprocess

from conftest import REPO_DIR
from zelm.prepare import landscapes, parser, synthetic
from zelm.prepare.pipeline import run as prepare


def _budget(path):
    rows = [ln.split("\t") for ln in path.read_text().splitlines()]
    return rows[0], rows[1:]


def test_prepared_volcano_keeps_every_store_and_closes_its_budget(
        tmp_path, zelm_exe):
    dem = landscapes.volcano(tmp_path / "volcano.tif",
                             REPO_DIR / "tests" / "data" / "terrain" /
                             "volcano.txt")
    station = tmp_path / "station.csv"
    # 2.5 mm/h from hour 6 to hour 37, then a day and a half of drying, when
    # the flats on the crater floor and the channel banks empty.
    synthetic.write_station(station, days=3, storm=(6, 37, 2.5))
    x, y = landscapes.outlet_of(dem)
    argv = ["--dem", str(dem), "--outlet", f"{x},{y}", "--out",
            str(tmp_path / "proj" / "v"), "--station", str(station),
            "--days", "2", "--no-map", "--no-check", "--no-spin-up"]
    prepare(parser().parse_args(argv), io.StringIO())
    proj = tmp_path / "proj"
    assert int((proj / "v.mesh").read_text().split()[0]) >= 100
    # The direct linear solver: the unpreconditioned default needs some ten
    # times the steps on this catchment, which the solver choice addresses.
    r = subprocess.run([str(zelm_exe), "--quiet", "--batch",
                        "--linear-solver=klu", "v"], cwd=proj,
                       capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "negative store" not in r.stderr, r.stderr
    head, rows = _budget(proj / "v.budget")
    col = {name: i for i, name in enumerate(head)}
    assert len(rows) == 2880  # a line at every output time, a minute apart
    assert all(float(row[col["deficit_m3"]]) == 0 for row in rows)
    last = rows[-1]
    inflow = float(last[col["cum_inflow_m3"]])
    assert inflow > 0
    assert abs(float(last[col["cum_discrepancy_m3"]])) <= 1e-4 * inflow
    # The storm reaches the outlet.
    q = [float(ln.split()[-1])
         for ln in (proj / "v.rivFlx1").read_text().splitlines()]
    assert max(q) > 0
