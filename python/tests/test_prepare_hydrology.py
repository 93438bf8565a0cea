"""A prepared project is hydrologically sound: channels sized by their
contributing area, valleys kept by breaching, stations taken as they come,
results in their units."""

import contextlib
import datetime as dt
import io

import numpy as np
import pytest

from zelm.prepare import PrepareError, forcing, geometry, parse_args
from zelm.prepare import synthetic
from zelm.prepare.pipeline import run

X0, Y0, DX = 500000.0, 5001000.0, 10.0


def _dem(tmp_path, z, name="dem.tif"):
    path = tmp_path / name
    synthetic.write_geotiff(path, z, X0, Y0, DX)
    return path


def _centre(col, row):
    return X0 + (col + 0.5) * DX, Y0 - (row + 0.5) * DX


def _prepare(tmp_path, dem, outlet, *extra, stations=None, out="p"):
    if stations is None:
        station = tmp_path / "station.csv"
        if not station.exists():
            synthetic.write_station(station, days=2)
        stations = ["--station", str(station)]
    argv = ["--dem", str(dem), "--outlet", f"{outlet[0]},{outlet[1]}",
            "--out", str(tmp_path / out / "p"), *stations, "--no-map",
            "--no-check", "--no-spin-up", *extra]
    log = io.StringIO()
    project = run(parse_args(argv), log)
    return project, log.getvalue()


def _downstream_pairs(project):
    segs = project.segments
    return [(k, s.down) for k, s in enumerate(segs) if s.down >= 0]


def _shape(project, k):
    c = project.seg_class[k] - 1
    return project.river["coeff"][c], project.river["depth"][c]


def test_channel_capacity_grows_with_area(tmp_path):
    """Width and depth follow the power laws of the contributing area and
    never shrink downstream; the outlet reach carries more at bankfull
    than the sources; the area table and the order table are the
    alternatives."""
    z, col, _ = synthetic.valley_with_tributary()
    rows, cols = z.shape
    dem = _dem(tmp_path, z)
    outlet = _centre(col, rows - 1)
    thr = ["--channel-area", str(0.03 * rows * cols * DX**2)]
    project, log = _prepare(tmp_path, dem, outlet, *thr)
    for k, d in _downstream_pairs(project):
        w0, d0 = _shape(project, k)
        w1, d1 = _shape(project, d)
        assert w1 >= w0 and d1 >= d0
    out = next(k for k, s in enumerate(project.segments) if s.down < 0)
    area_km2 = rows * cols * DX**2 / 1e6
    w, d = _shape(project, out)
    a, b, c, f = geometry.BIEGER_2015
    assert w == pytest.approx(a * area_km2**b, abs=0.02)
    assert d == pytest.approx(c * area_km2**f, abs=0.02)
    table = (tmp_path / "p" / "p.channels.csv").read_text().splitlines()
    q = [float(r.split(",")[-1]) for r in table[1:]]
    area = [float(r.split(",")[4]) for r in table[1:]]
    assert area[-1] == pytest.approx(area_km2, rel=0.02)
    assert q[-1] == max(q) and q[-1] > 1.2 * min(q)
    assert "bankfull discharge of the reaches" in log
    # Coefficients of one's own region.
    project, _ = _prepare(tmp_path, dem, outlet, *thr, "--channel-width",
                          "10,0.5", "--channel-depth", "1,0.3", out="own")
    w, d = _shape(project, out)
    assert (w, d) == (pytest.approx(10 * area_km2**0.5, abs=0.01),
                      pytest.approx(area_km2**0.3, abs=0.01))
    # A table by area class: the outlet falls in the second class, the
    # sources (about a fifth of the area) in the first.
    csv = tmp_path / "classes.csv"
    csv.write_text("area [km2],width [m],depth [m]\n0.3,2,0.5\n10,6,1.2\n")
    project, _ = _prepare(tmp_path, dem, outlet, *thr, "--channel-table",
                          str(csv), out="table")
    assert _shape(project, out) == (6, 1.2)
    assert _shape(project, 0) == (2, 0.5)
    # By Strahler order, as the river table has it.
    project, _ = _prepare(tmp_path, dem, outlet, *thr, "--channel-geometry",
                          "order", out="order")
    assert _shape(project, out) == (5, 1.5) and _shape(project, 0) == (3, 1)


def test_bankfull_discharge_is_mannings_law():
    # 10 m x 2 m, slope 1e-3, n 0.035 s m^-1/3: A 20, R 20/14.
    q = geometry.bankfull_discharge(10, 2, 1e-3, 0.035 / 86400)
    assert q == pytest.approx(20 * (20 / 14) ** (2 / 3) * 1e-3**0.5 / 0.035)


def _flat_runs(project, slope):
    """Longest channel stretch (m) held level by the DEM: segments whose
    banks fall less than twice the least bed slope the preparation
    imposes where the DEM gives none."""
    xy, z = project.xy, project.zmax
    segs = project.segments
    run = {}
    longest = 0.0
    for k, s in enumerate(segs):  # upstream first
        length = float(np.hypot(*(xy[s.to_node] - xy[s.from_node])))
        fall = z[s.from_node] - z[s.to_node]
        ups = [run[j] for j, t in enumerate(segs[:k]) if t.down == k]
        start = max(ups, default=0.0)
        run[k] = start + length if fall < 2 * slope * length else 0.0
        longest = max(longest, run[k])
    return longest


def test_breaching_keeps_the_valley_without_long_flats(tmp_path):
    """An embankment across a valley: filling makes a lake of the valley
    floor behind it (a long level channel), breaching cuts the dam and
    leaves no channel on a flat longer than two cells."""
    z, col = synthetic.dammed_valley()
    rows = z.shape[0]
    dem = _dem(tmp_path, z)
    outlet = _centre(col, rows - 1)
    filled, log_fill = _prepare(tmp_path, dem, outlet, "--condition", "fill",
                                out="fill")
    assert _flat_runs(filled, 1e-4) > 8 * DX
    assert "depressions filled" in log_fill
    breached, log = _prepare(tmp_path, dem, outlet, out="breach")
    assert _flat_runs(breached, 1e-4) <= 2 * DX + 1e-6
    assert "1 pit(s) breached" in log
    # The report: level channel length and the largest change of height.
    assert "largest cut 3.0" in log and "largest raise 0.00 m" in log
    assert "longest level stretch" in log_fill
    # A dam higher than the largest cut is filled, not breached.
    _, log = _prepare(tmp_path, dem, outlet, "--breach-depth", "1",
                      out="deep")
    assert "0 pit(s) breached" in log


def test_extraterrestrial_radiation_of_a_day_as_fao56():
    """FAO-56 example 8: 20 degrees south on 3 September, 32.2 MJ/m2 in
    the day; the hours at night receive none."""
    day = dt.datetime(2024, 9, 3).timetuple().tm_yday - 1
    t = day + np.arange(24) / 24
    ra = forcing.extraterrestrial(-20.0, 0.0, t, t + 1 / 24)
    assert ra.sum() == pytest.approx(32.2, rel=0.01)
    assert ra[0] == 0 and ra[12] > 0


@pytest.mark.parametrize("variant", ["rate", "amounts", "no_radiation",
                                     "list", "negative_outlet"])
def test_stations_as_they_come(tmp_path, variant):
    """Precipitation as rates or amounts delivers the same storm, net
    radiation is estimated where the station has none, stations come by
    place from a list, and negative coordinates pass with and without '='.
    """
    z, floors = synthetic.tilted_v(cols=11, rows=30, strips=1)
    dem = _dem(tmp_path, z)
    outlet = _centre(floors[0], 29)
    st = tmp_path / "s.csv"
    synthetic.write_station(st, days=2, amounts=variant == "amounts",
                            radiation=variant != "no_radiation")
    stations = ["--station", str(st)]
    if variant == "list":
        other = tmp_path / "t.csv"
        synthetic.write_station(other, days=2, storm=(0, 3, 1.0))
        lst = tmp_path / "stations.csv"
        lst.write_text(f"file,x,y\ns.csv,{X0},{Y0 - 100}\n"
                       f"t.csv,{X0 + 110},{Y0 - 100}\n")
        stations = ["--stations", str(lst)]
    if variant == "negative_outlet":
        # The same terrain west of the prime meridian's false origin.
        x0 = -X0
        path = tmp_path / "west.tif"
        synthetic.write_geotiff(path, z, x0, Y0, DX)
        ox, oy = x0 + (floors[0] + 0.5) * DX, outlet[1]
        for spelling in ([f"--outlet={ox},{oy}"], ["--outlet", f"{ox},{oy}"]):
            args = parse_args(["--dem", str(path), "--out",
                               str(tmp_path / "w" / "p"), *spelling,
                               "--station", str(st)])
            assert args.outlet == f"{ox},{oy}"
        return
    project, log = _prepare(tmp_path, dem, outlet, stations=stations)
    prep = project.forcing["prep"][0].rows
    t, v = prep[:, 0], prep[:, 1]
    volume = np.trapz(v, t) * 1000  # mm
    assert volume == pytest.approx(30.0, rel=1e-6)
    if variant == "no_radiation":
        rn = project.forcing["rn"][0].rows
        hour = (rn[:, 0] * 24 + 23) % 24  # the record starts 23:00 UTC
        noon = rn[np.abs(hour - 11) < 0.5, 1] / 86400  # W/m2
        night = rn[np.abs(hour - 1) < 0.5, 1] / 86400
        assert np.all(noon > 100) and np.all(noon < 700)
        assert np.all(night < 0) and np.all(night > -150)
        assert "net radiation estimated as FAO-56 does" in log
    if variant == "list":
        assert len(project.forcing["prep"]) == 2
        assert set(project.att["station"]) == {0, 1}


def test_geographic_dem_is_refused_naming_its_utm_zone(tmp_path):
    z, _ = synthetic.tilted_v(cols=11, rows=20, strips=1)
    dem = tmp_path / "geo.tif"
    synthetic.write_geotiff(dem, z, -84.2, 36.6, 0.0001, epsg=4326)
    synthetic.write_station(tmp_path / "s.csv", days=1)
    with pytest.raises(PrepareError, match=r"UTM zone 16N \(EPSG:32616"):
        run(parse_args(["--dem", str(dem), "--outlet", "-84.1995,36.599",
                        "--out", str(tmp_path / "p"), "--station",
                        str(tmp_path / "s.csv")]), io.StringIO())


def test_classes_and_coordinates_in_the_log(tmp_path):
    """Classes that fall back to defaults are named; coordinates print in
    plain notation."""
    z, floors = synthetic.tilted_v(cols=11, rows=30, strips=1)
    dem = tmp_path / "dem.tif"
    synthetic.write_geotiff(dem, z, X0, 4058840.0, DX)
    outlet = (X0 + (floors[0] + 0.5) * DX, 4058840.0 - 29.5 * DX)
    _, log = _prepare(tmp_path, dem, outlet, "--soil", "2")
    assert "e+0" not in log
    assert f"upstream of {X0 + 55:.0f},{4058840.0 - 295:.0f}" in log
    assert "landcover: no --landcover given: every element takes the " \
        "default class 2 (grassland)" in log
    assert "soil: no --soil" not in log
    buf = io.StringIO()
    from zelm.prepare import main
    with contextlib.redirect_stdout(buf):
        main(["--dem", str(dem), "--outlet", "-5,4058840", "--out",
              str(tmp_path / "q"), "--station", str(tmp_path / "station.csv")])
    assert "-5,4058840 lies outside the DEM (x 500000 to 500110" in \
        buf.getvalue()


def _gentle(tmp_path):
    z, floors = synthetic.tilted_v(cols=11, rows=30, strips=1, hill=0.03,
                                   fall=0.005)
    return _dem(tmp_path, z, "gentle.tif"), _centre(floors[0], 29)


def _run(zelm_exe, project_dir):
    import subprocess
    r = subprocess.run([str(zelm_exe), "--quiet", "p"], cwd=project_dir,
                       capture_output=True, text=True, timeout=300,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-2000:]


def _store_changes(project_dir, days):
    """Change of every store kind over the run, mm per day over the
    catchment, from the budget's cumulative columns."""
    rows = [ln.split("\t") for ln in
            (project_dir / "p.budget").read_text().splitlines()]
    last = dict(zip(rows[0], rows[-1]))
    area = float(np.sum(np.abs(_areas(project_dir))))
    return {k[6:-3]: float(last[k]) / area * 1000 / days for k in last
            if k.startswith("cum_d_") and k != "cum_d_storage_m3"}


def _areas(project_dir):
    from zelm.project import read_mesh
    return read_mesh(str(project_dir / "p"))["face_area"].values


def _spun_up(tmp_path, zelm_exe, station, out, *extra):
    dem, outlet = _gentle(tmp_path)
    argv = ["--dem", str(dem), "--outlet", f"{outlet[0]},{outlet[1]}",
            "--out", str(tmp_path / out / "p"), "--station", str(station),
            "--no-map", "--zelm", str(zelm_exe), *extra]
    log = io.StringIO()
    run(parse_args(argv), log)
    return tmp_path / out, log.getvalue()


def test_spun_up_project_is_at_rest_without_rain(tmp_path, zelm_exe):
    """On a record without rain the guessed start (water table 1 m down,
    the unsaturated zone half full) moves some 100 mm a day between the
    unsaturated and the saturated zone, and zelm --check says it is far
    from rest; after the spin-up every store changes by less than 1 mm a
    day."""
    st = tmp_path / "grey.csv"
    synthetic.write_station(st, days=2, storm=(0, 0, 0), sun=50, humidity=95)
    guessed, log = _spun_up(tmp_path, zelm_exe, st, "guessed", "--no-spin-up")
    assert "initial state far from rest" in log
    _run(zelm_exe, guessed)
    drift = _store_changes(guessed, 2)
    assert sum(abs(v) for v in drift.values()) > 50
    rested, log = _spun_up(tmp_path, zelm_exe, st, "rested", "--spin-up",
                           "40", "--spin-up-tolerance", "0.5")
    assert "spin-up: at rest after" in log
    assert "far from rest" not in log
    assert (rested / "p.init").exists()
    assert (rested / "p.para").read_text().splitlines()[1] == "2"
    _run(zelm_exe, rested)
    drift = _store_changes(rested, 2)
    assert sum(abs(v) for v in drift.values()) < 1.0, drift


def test_water_table_rises_through_a_storm(tmp_path, zelm_exe):
    """30 mm on the second morning: from the guessed start the water table
    falls through the storm (the unsaturated zone draws on it); spun up on
    the record, it rises."""
    st = tmp_path / "storm.csv"
    synthetic.write_station(st, days=2, storm=(24, 30, 5.0))

    def mean_table(project_dir, hour):
        lines = (project_dir / "p.GW").read_text().splitlines()
        return np.mean([float(v) for v in lines[hour - 1].split()[1:]])

    guessed, _ = _spun_up(tmp_path, zelm_exe, st, "guessed", "--no-spin-up",
                          "--no-check")
    rested, _ = _spun_up(tmp_path, zelm_exe, st, "rested", "--spin-up", "6",
                         "--no-check")
    for d in (guessed, rested):
        _run(zelm_exe, d)
    # The storm falls from hour 24 (local) = 23 h of model time to 29 h.
    assert mean_table(guessed, 30) < mean_table(guessed, 23)
    assert mean_table(rested, 30) > mean_table(rested, 23) + 0.005


def _debian_terrain(tmp_path, which):
    """Terrain models that Debian packages ship: the elevation raster of
    r-cran-terra (Luxembourg, in degrees), reprojected to UTM 32N at
    500 m; and R's Maunga Whau volcano (87 x 61 heights, 10 m apart),
    written by Rscript. Skipped where the package is missing."""
    import shutil
    import subprocess
    if which == "terra":
        src = "/usr/lib/R/site-library/terra/ex/elev.tif"
        import os
        if not os.path.exists(src):
            pytest.skip("r-cran-terra's elev.tif is not installed")
        from osgeo import gdal
        gdal.UseExceptions()
        out = tmp_path / "elev_utm.tif"
        gdal.Warp(str(out), src, dstSRS="EPSG:32632", xRes=500, yRes=500,
                  resampleAlg="bilinear")
        return src, out
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is not installed")
    txt = tmp_path / "volcano.txt"
    subprocess.run(["Rscript", "-e", f"write.table(volcano, '{txt}', "
                    "row.names=FALSE, col.names=FALSE)"], check=True,
                   capture_output=True, timeout=60)
    z = np.loadtxt(txt)
    out = tmp_path / "volcano.tif"
    synthetic.write_geotiff(out, z, X0, Y0, DX)
    return None, out


def _largest_river(dem):
    """The point of the DEM's largest contributing area away from its edge:
    where a hydrologist would put the outlet."""
    from zelm.prepare import terrain
    grid = terrain.read_dem(dem)
    filled, _ = terrain.condition(grid.z, grid.dx, grid.dy)
    drainage = terrain.accumulate(
        terrain.flow_directions(filled, grid.dx, grid.dy), grid.cell_area)
    acc = drainage.acc.reshape(grid.shape).copy()
    acc[:2, :] = acc[-2:, :] = 0
    acc[:, :2] = acc[:, -2:] = 0
    x, y = grid.centre(int(np.argmax(acc)))
    return float(x), float(y), grid


@pytest.mark.parametrize("which", ["terra", "volcano"])
def test_debian_terrain_makes_sound_channels(tmp_path, which):
    """On real terrain: the geographic raster is refused naming its UTM
    zone; channels grow with their area downstream; breaching (through
    dams up to 50 m, the Luxembourg raster holds a 39 m hollow) leaves less
    level channel than filling, and no level stretch longer than three
    cells."""
    raw, dem = _debian_terrain(tmp_path, which)
    if raw is not None:
        with pytest.raises(PrepareError, match=r"UTM zone 32N \(EPSG:32632"):
            from zelm.prepare import terrain
            terrain.read_dem(raw)
    x, y, grid = _largest_river(dem)
    cell = grid.dx
    # The volcano's catchments are small (it drains off every side): elements
    # of at most 2000 m2.
    extra = ["--max-area", "2000"] if which == "volcano" else []
    logs = {}
    for method in ("fill", "breach"):
        project, log = _prepare(tmp_path, dem, (x, y), "--condition", method,
                                "--snap-distance", str(2 * cell),
                                "--breach-depth", "50", *extra, out=method)
        logs[method] = log
        for k, d in _downstream_pairs(project):
            w0, d0 = _shape(project, k)
            w1, d1 = _shape(project, d)
            assert w1 >= w0 and d1 >= d0
        rows = (tmp_path / method / "p.channels.csv").read_text().splitlines()
        q = [float(r.split(",")[-1]) for r in rows[1:]]
        area = [float(r.split(",")[4]) for r in rows[1:]]
        assert area[-1] == max(area)
    level = {m: float(logs[m].split(" m of ")[0].split("; ")[-1])
             for m in logs}
    longest = {m: float(logs[m].split("longest level stretch ")[1].split()[0])
               for m in logs}
    assert level["breach"] < level["fill"]
    assert longest["breach"] <= 3 * np.hypot(cell, cell)
    assert q  # every reach reported


def test_volcano_meshes_at_the_default_element_size(tmp_path):
    """R's volcano from the outlet of its largest river, prepared with the
    default element size: its channels run diagonally beside cells that
    drain elsewhere, through corners of the catchment's outline, where the
    mesher made elements of zero area. Such a step now goes round the
    corner through the cell beside it inside the catchment, and the mesh
    is sound."""
    from conftest import REPO_DIR
    from shapely.geometry import LineString
    from zelm.prepare import landscapes, mesh, terrain
    dem = landscapes.volcano(tmp_path / "volcano.tif", REPO_DIR / "tests" /
                             "data" / "terrain" / "volcano.txt")
    x, y, grid = _largest_river(dem)
    project, log = _prepare(tmp_path, dem, (x, y), "--snap-distance",
                            str(2 * grid.dx), "--breach-depth", "50")
    assert len(project.tri) > 500
    assert np.all(mesh.triangle_areas(project.xy, project.tri) > 0)
    # The outline keeps clear of every channel, cell by cell.
    ws = terrain.analyse(grid, (x, y), 2 * grid.dx, method="breach",
                         max_depth=50.0)
    poly, inside = mesh.catchment_polygon(grid, ws.catchment)
    cx, cy = grid.centre(np.arange(grid.z.size))
    courses = mesh.channel_courses([r.cells for r in ws.reaches], inside,
                                   grid.shape)
    assert sum(map(len, courses)) > sum(len(r.cells) for r in ws.reaches)
    for cells in courses:
        if len(cells) > 1:
            line = LineString(list(zip(cx[cells], cy[cells])))
            assert poly.exterior.distance(line) >= 0.4 * grid.dx


def test_text_results_equal_the_netcdf_means(tmp_path, zelm_exe):
    """A prepared project writes output times a minute apart: every text
    line is the mean of its interval, the value the NetCDF file holds for
    it; also with the output times taken from the solver's interpolant."""
    import subprocess
    import xarray as xr
    z, floors = synthetic.tilted_v(cols=11, rows=20, strips=1)
    dem = _dem(tmp_path, z)
    synthetic.write_station(tmp_path / "s.csv", days=1, storm=(2, 5, 4.0))
    _prepare(tmp_path, dem, _centre(floors[0], 19), "--days", "0.25",
             stations=["--station", str(tmp_path / "s.csv")])
    d = tmp_path / "p"
    for extra in ([], ["--sample-outputs"]):
        r = subprocess.run([str(zelm_exe), "--quiet", "--netcdf", *extra, "p"],
                           cwd=d, capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout[-2000:]
        # Element results in p.nc, river results in p.river.nc.
        for nc_file, ext, var in (("p.nc", ".GW", "groundwater_height"),
                                  ("p.river.nc", ".rivFlx1",
                                   "channel_discharge"),
                                  ("p.nc", ".infil", "infiltration")):
            with xr.open_dataset(d / nc_file) as nc:
                text = np.loadtxt(d / ("p" + ext), ndmin=2)
                means = nc[var].values
                assert text.shape == (6, means.shape[1] + 1)
                assert nc[var].attrs["result_file"] == ext
                # Six decimals in the text.
                np.testing.assert_allclose(text[:, 1:], means, rtol=0,
                                           atol=5.1e-7)


def test_map_names_what_it_shows(tmp_path):
    """The map is drawn with the channels by order, the outlet, the places
    on the DEM's edge and the coordinate system on its axis."""
    from zelm.prepare import plot
    z, floors = synthetic.tilted_v(cols=21, rows=30, strips=3)
    dem = _dem(tmp_path, z)
    station = tmp_path / "station.csv"
    synthetic.write_station(station, days=1)
    argv = ["--dem", str(dem), "--outlet",
            ",".join(str(v) for v in _centre(floors[1], 29)),
            "--out", str(tmp_path / "m" / "p"), "--station", str(station),
            "--no-check", "--no-spin-up"]
    log = io.StringIO()
    run(parse_args(argv), log)
    png = tmp_path / "m" / "p-map.png"
    assert png.stat().st_size > 10000
    assert "wrote " + str(png) in log.getvalue()
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(synthetic.UTM33N)
    assert plot.crs_name(srs.ExportToWkt()) == \
        "WGS 84 / UTM zone 33N (EPSG:32633)"


@pytest.mark.parametrize("how", ["fails", "hangs"])
def test_a_spin_up_that_cannot_finish_leaves_the_prepared_project(tmp_path,
                                                                  how):
    """A solver that gives up (or a spin-up that outlasts its time) during
    the spin-up of a project prepare has written in full is a warning: the
    project stays as written, starting from its first guess of the state,
    and the line says how to try again."""
    import os
    from zelm.prepare.check import spin_up
    exe = tmp_path / "zelm"
    body = {"fails": 'echo "  Fatal Error: p: the solver failed"; exit 1',
            "hangs": "sleep 30"}[how]
    exe.write_text("#!/bin/sh\n"
                   'case "$1" in --help) echo "--spin-up=DAYS";; *) '
                   + body + ";; esac\n")
    os.chmod(exe, 0o755)
    line, written = spin_up(tmp_path / "p", str(exe), 30, 0.5, timeout=2)
    assert not written
    assert line.startswith("warning: spin-up:")
    assert "first guess" in line and "zelm --spin-up=DAYS p" in line
    if how == "fails":
        assert "the solver failed" in line


@pytest.mark.parametrize("given", [False, True])
def test_a_large_project_is_spun_up_only_when_asked(tmp_path, monkeypatch,
                                                    given):
    """Each pass of the spin-up runs the whole forcing, which on a large
    mesh takes as long as a run: above SPIN_UP_MAX_ELEMENTS elements (here
    lowered to 10) the preparation skips it, says so and how to spin up,
    unless --spin-up is given."""
    import os
    from zelm.prepare import pipeline
    monkeypatch.setattr(pipeline, "SPIN_UP_MAX_ELEMENTS", 10)
    calls = tmp_path / "calls"
    exe = tmp_path / "zelm"
    exe.write_text("#!/bin/sh\n"
                   'case "$1" in --help) echo "--spin-up=DAYS";; *) '
                   f'echo "$@" >> {calls}; echo "spin-up: at rest";; '
                   "esac\n")
    os.chmod(exe, 0o755)
    z, floors = synthetic.tilted_v(cols=21, rows=30, strips=3)
    dem = _dem(tmp_path, z)
    station = tmp_path / "station.csv"
    synthetic.write_station(station, days=1)
    argv = ["--dem", str(dem), "--outlet",
            ",".join(str(v) for v in _centre(floors[1], 29)),
            "--out", str(tmp_path / "s" / "p"), "--station", str(station),
            "--no-check", "--no-map", "--zelm", str(exe)]
    if given:
        argv += ["--spin-up", "30"]
    log = io.StringIO()
    project = run(parse_args(argv), log)
    assert len(project.tri) > 10
    if given:
        assert calls.read_text().startswith("--spin-up=30 ")
    else:
        assert not calls.exists()
        assert (f"spin-up: skipped for {len(project.tri)} elements" in
                log.getvalue())
        assert "zelm --spin-up=DAYS p" in log.getvalue()
