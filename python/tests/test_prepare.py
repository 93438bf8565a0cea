"""Preparation of projects from terrain: synthetic DEMs with known
catchments, through the mesh and the river network, to a model run."""

import contextlib
import io
import subprocess

import numpy as np
import pytest

from zelm.prepare import PrepareError, parser, synthetic, terrain
from zelm.prepare.pipeline import run

X0, Y0, DX = 500000.0, 5001000.0, 10.0


def _dem(tmp_path, z, epsg=synthetic.UTM33N, name="dem.tif"):
    path = tmp_path / name
    synthetic.write_geotiff(path, z, X0, Y0, DX, epsg=epsg)
    return path


def _centre(col, row):
    return X0 + (col + 0.5) * DX, Y0 - (row + 0.5) * DX


def _prepare(tmp_path, dem, outlet, *extra, check=False, stations=None):
    if stations is None:
        station = tmp_path / "station.csv"
        if not station.exists():
            synthetic.write_station(station, days=2)
        stations = ["--station", str(station)]
    argv = ["--dem", str(dem), "--outlet", f"{outlet[0]},{outlet[1]}",
            "--out", str(tmp_path / "proj" / "p"), *stations, "--no-map",
            "--no-spin-up", *extra]
    if not check:
        argv.append("--no-check")
    out = io.StringIO()
    project = run(parser().parse_args(argv), out)
    return project, out.getvalue()


def _read_ints(path):
    return [int(v) for v in path.read_text().split()]


def _mesh_area(project):
    xy, tri = project.xy, project.tri
    p0, p1, p2 = xy[tri[:, 0]], xy[tri[:, 1]], xy[tri[:, 2]]
    return 0.5 * np.cross(p1 - p0, p2 - p0)


def _assert_valid_mesh(project):
    """Counter-clockwise triangles; neighbours reciprocal and across the
    edge opposite their slot's vertex; rivers on element edges between
    their two banks, draining to the outlet with falling beds."""
    tri, nabr = project.tri, project.nabr
    assert np.all(_mesh_area(project) > 0)
    for e in range(len(tri)):
        for v in range(3):
            n = nabr[e, v]
            if n < 0:
                continue
            edge = {tri[e, (v + 1) % 3], tri[e, (v + 2) % 3]}
            assert edge <= set(tri[n])
            assert e in nabr[n]
            assert tri[n][list(nabr[n]).index(e)] not in edge
    segs = project.segments
    z = project.zmax
    depth = project.river["depth"]
    for k, s in enumerate(segs):
        assert s.left != s.right
        for bank in (s.left, s.right):
            assert {s.from_node, s.to_node} <= set(tri[bank])
        # Follow the segment to the outlet: no loop, numbers rise.
        seen, j = set(), k
        while segs[j].down >= 0:
            assert segs[j].down > j and j not in seen
            seen.add(j)
            j = segs[j].down
        if s.down >= 0:
            d = segs[s.down]
            bed = 0.5 * (z[s.from_node] + z[s.to_node]) - \
                depth[project.seg_class[k] - 1]
            bed_down = 0.5 * (z[d.from_node] + z[d.to_node]) - \
                depth[project.seg_class[s.down] - 1]
            assert bed_down < bed
    assert sum(s.down < 0 for s in segs) == 1
    assert np.all(project.zmin < project.zmax)
    # Every element drains: to a channel as its bank, or to a lower
    # neighbour.
    from zelm.prepare.mesh import hollow_elements
    banks = {e for s in segs for e in (s.left, s.right)}
    assert len(hollow_elements(tri, project.nabr, z, banks)) == 0


def test_tilted_v_area_channel_and_mesh(tmp_path):
    z, floors = synthetic.tilted_v(cols=21, rows=60, strips=3)
    dem = _dem(tmp_path, z)
    rows = z.shape[0]
    project, log = _prepare(tmp_path, dem, _centre(floors[1], rows - 1))
    true_area = 21 * rows * DX * DX
    assert abs(_mesh_area(project).sum() / true_area - 1) < 0.01
    _assert_valid_mesh(project)
    # The channel runs down the valley floor of the middle strip.
    x_floor = X0 + (floors[1] + 0.5) * DX
    nodes = {n for s in project.segments for n in (s.from_node, s.to_node)}
    assert np.max(np.abs(project.xy[list(nodes), 0] - x_floor)) < DX
    assert "catchment: " in log


def test_valley_with_tributary_has_a_junction_of_order_two(tmp_path):
    z, col, trib_row = synthetic.valley_with_tributary()
    rows, cols = z.shape
    dem = _dem(tmp_path, z)
    project, _ = _prepare(tmp_path, dem, _centre(col, rows - 1),
                          "--channel-area", str(0.03 * rows * cols * DX**2))
    assert abs(_mesh_area(project).sum() / (rows * cols * DX**2) - 1) < 0.01
    _assert_valid_mesh(project)
    # The junction leaves an element whose nodes all lie on the channels,
    # at their bank height; --split-wedges meshes it away.
    for split, wedges in ((False, 1), (True, 0)):
        p, log = _prepare(tmp_path, dem, _centre(col, rows - 1),
                          "--channel-area", str(0.03 * rows * cols * DX**2),
                          *(["--split-wedges"] if split else []))
        on = np.zeros(len(p.xy), dtype=bool)
        on[[n for s in p.segments for n in (s.from_node, s.to_node)]] = True
        assert on[p.tri].all(axis=1).sum() == wedges
        assert ("split at their centres" in log) == split
        _assert_valid_mesh(p)
    segs = project.segments
    downs = [s.down for s in segs if s.down >= 0]
    junctions = {d for d in downs if downs.count(d) > 1}
    assert len(junctions) >= 1
    assert max(s.order for s in segs) == 2
    # Order-2 segments lie on the main valley floor below the side valley;
    # the tributary's segments lie west of it, near the side valley's axis.
    xy = project.xy
    x_floor = X0 + (col + 0.5) * DX
    y_trib = Y0 - (trib_row + 0.5) * DX
    for s in segs:
        mid = 0.5 * (xy[s.from_node] + xy[s.to_node])
        if s.order == 2:
            assert abs(mid[0] - x_floor) < 1.5 * DX
            assert mid[1] < y_trib + 2 * DX
    west = [0.5 * (xy[s.from_node] + xy[s.to_node]) for s in segs
            if 0.5 * (xy[s.from_node][0] + xy[s.to_node][0]) <
            x_floor - 5 * DX]
    assert west, "no tributary segments west of the main valley"
    assert max(abs(m[1] - y_trib) for m in west) < 8 * DX


def test_pits_and_flat_drain_through(tmp_path):
    z, col = synthetic.pits_and_flat()
    rows, cols = z.shape
    filled = terrain.fill_depressions(z)
    # The pits are filled to their spill level, nothing else changes.
    assert filled[20, col + 6] > z[20, col + 6]
    assert np.all(filled >= z)
    changed = filled != z
    assert changed.sum() <= 4
    recv = terrain.flow_directions(filled, DX, DX)
    acc = terrain.accumulate(recv, DX * DX).acc
    # All the raster drains to the valley mouth, across the flat.
    outlet = (rows - 1) * cols + col
    assert acc[outlet] == rows * cols * DX * DX
    project, log = _prepare(tmp_path, _dem(tmp_path, z),
                            _centre(col, rows - 1))
    assert abs(_mesh_area(project).sum() / (rows * cols * DX**2) - 1) < 0.01
    _assert_valid_mesh(project)
    # The filled hollow and the flat leave level stretches of channel; their
    # banks are lowered to fall downstream, and the lowering is reported.
    assert "banks lowered at" in log
    ys = [project.xy[s.from_node][1] for s in project.segments]
    flat_top = Y0 - 25 * DX
    assert max(ys) > flat_top  # the channel reaches above the flat


def test_nodata_around_the_catchment(tmp_path):
    """A DEM clipped to its valley: cells without data bound the catchment,
    and nodes on the outline next to them still get elevations."""
    z, floors = synthetic.tilted_v(cols=21, rows=40, strips=3)
    z[:, :21] = -9999
    z[:, 42:] = -9999
    dem = tmp_path / "clipped.tif"
    synthetic.write_geotiff(dem, z, X0, Y0, DX, nodata=-9999)
    project, _ = _prepare(tmp_path, dem, _centre(floors[1], 39))
    assert abs(_mesh_area(project).sum() / (21 * 40 * DX * DX) - 1) < 0.01
    _assert_valid_mesh(project)
    assert np.all(np.isfinite(project.zmax))


def test_side_by_side_channels_are_merged(tmp_path):
    """D8 traces two neighbouring lines of cells down a valley floor between
    two cell columns; the mesh keeps one channel there, so no sliver
    elements squeeze between them."""
    z, floors = synthetic.tilted_v(cols=21, rows=60, strips=1)
    # Move the valley floor between columns 10 and 11; the two lines of
    # cells join at the mouth, in column 10.
    c = np.arange(21)
    z = 100 + np.abs(c - 10.5)[None, :] * DX * 0.1 + \
        (59 - np.arange(60))[:, None] * DX * 0.02
    z[59, 10] -= 0.5
    dem = _dem(tmp_path, z)
    project, log = _prepare(tmp_path, dem, _centre(10, 59))
    angle = float(log.split("smallest angle ")[1].split()[0])
    assert angle > 20
    assert max(s.order for s in project.segments) == 1
    xs = project.xy[[s.from_node for s in project.segments], 0]
    assert np.all(np.abs(xs - (X0 + 110)) < DX)


def test_classes_and_aquifer_depth_from_rasters(tmp_path):
    """Each element takes the class covering most of it, from a raster in
    another coordinate system; the aquifer depth comes from a raster."""
    from osgeo import gdal
    z, floors = synthetic.tilted_v(cols=21, rows=30, strips=1)
    dem = _dem(tmp_path, z)
    x_floor = X0 + (floors[0] + 0.5) * DX
    # Soil 1 west of the valley floor, 3 east of it; reprojected.
    soil = np.where(np.arange(42)[None, :] < 21, 1, 3) * np.ones((60, 1))
    local = tmp_path / "soil_utm.tif"
    synthetic.write_geotiff(local, soil, x_floor - 105, Y0, 5.0,
                            dtype="int16")
    other = tmp_path / "soil_laea.tif"
    gdal.Warp(str(other), str(local), dstSRS="EPSG:3035",
              resampleAlg="near", dstNodata=-1)
    depth = np.where(np.arange(21)[None, :] < 10, 3.0, 8.0) * np.ones((30, 1))
    depth_tif = tmp_path / "depth.tif"
    synthetic.write_geotiff(depth_tif, depth, X0, Y0, DX)
    project, _ = _prepare(tmp_path, dem, _centre(floors[0], 29),
                          "--soil", str(other), "--aquifer-depth",
                          str(depth_tif))
    cx = project.xy[project.tri].mean(axis=1)[:, 0]
    soil_rows = project.att["soil"]  # rows of the default table: 1 and 3
    clear = np.abs(cx - x_floor) > 2 * DX
    assert np.array_equal(soil_rows[clear], np.where(cx[clear] < x_floor,
                                                     1, 3))
    thick = project.zmax - project.zmin
    nx = project.xy[:, 0]
    assert np.allclose(thick[nx < X0 + 90], 3.0)
    assert np.allclose(thick[nx > X0 + 110], 8.0)


@pytest.mark.parametrize("case, message", [
    ("geographic", "geographic coordinate system"),
    ("outside", "lies outside the DEM"),
    ("ridge", "holds 1 cell"),
    ("naive_time", "has no time zone"),
    ("bad_unit", "is not a unit of this quantity"),
    ("shallower_downstream", "depth falls with stream order"),
])
def test_refusals(tmp_path, case, message):
    z, floors = synthetic.tilted_v(cols=11, rows=20, strips=1)
    dem = _dem(tmp_path, z)
    outlet = _centre(floors[0], 19)
    extra = []
    if case == "geographic":
        dem = tmp_path / "geo.tif"
        synthetic.write_geotiff(dem, z, 15.0, 46.0, 0.0001, epsg=4326)
    elif case == "outside":
        outlet = (X0 - 100, Y0)
    elif case == "ridge":
        outlet = _centre(0, 0)  # the north-west corner, on the ridge
        extra = ["--snap-distance", "0"]
    elif case == "naive_time":
        station = tmp_path / "station.csv"
        synthetic.write_station(station, start="2024-03-01T00:00", days=1)
    elif case == "bad_unit":
        station = tmp_path / "station.csv"
        synthetic.write_station(station, days=1)
        text = station.read_text().replace("[mm/h]", "[furlongs]")
        station.write_text(text)
    elif case == "shallower_downstream":
        table = tmp_path / "river.csv"
        table.write_text(
            "order,depth [m],coeff [m],Rough [s m^-1/3],KsatH [m/day],"
            "KsatV [m/day],bedThick [m]\n1,1.0,3,0.04,1,0.2,0.3\n"
            "2,0.5,5,0.04,1,0.2,0.3\n")
        extra = ["--river-table", str(table)]
    with pytest.raises(PrepareError, match=message):
        _prepare(tmp_path, dem, outlet, *extra)


@pytest.mark.parametrize("theta_r,refused", [
    ("0.40", True), ("0.3995", True), ("0.399", False), ("0.06", False)])
def test_a_soil_table_without_pores_is_refused(tmp_path, theta_r, refused):
    """The model needs a porosity (ThetaS - ThetaR) of 0.001 or more: a
    table that gives less is refused before a project is written."""
    from zelm.prepare import classes
    path = tmp_path / "soil.csv"
    path.write_text(
        "class,KsatV [mm/h],ThetaS [-],ThetaR [-],infD [m],Alpha [1/m],"
        f"Beta [-],hAreaF [-],macKsatV [mm/h]\n"
        f"1,20,0.40,{theta_r},0.10,2.0,1.6,0.02,200\n")
    if refused:
        with pytest.raises(PrepareError, match=(
                r"soil.csv: class 1: expected 0 <= ThetaR <= ThetaS - 0.001")):
            classes.read_table("soil", path)
    else:
        classes.read_table("soil", path)


@pytest.mark.parametrize("value", [1e38, -1e30, 12000.0, -800.0])
def test_elevations_no_terrain_has_are_refused(tmp_path, value):
    z, floors = synthetic.tilted_v(cols=11, rows=20, strips=1)
    z = z.astype(np.float64)
    z[12, floors[0]] = value
    dem = _dem(tmp_path, z.astype(np.float32))
    with pytest.raises(PrepareError, match=(
            r"dem.tif: elevation of the cell in row 13, column "
            rf"{floors[0] + 1}: expected -500 to 9000 m, found")):
        _prepare(tmp_path, dem, _centre(floors[0], 19))


def test_a_dem_too_large_to_analyse_is_refused_with_one_line(tmp_path):
    from osgeo import gdal, osr
    gdal.UseExceptions()
    path = tmp_path / "huge.vrt"
    ds = gdal.GetDriverByName("VRT").Create(str(path), 200000, 200000, 1,
                                            gdal.GDT_Float32)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(synthetic.UTM33N)
    ds.SetProjection(srs.ExportToWkt())
    ds.SetGeoTransform((X0, DX, 0, Y0, 0, -DX))
    del ds
    with pytest.raises(PrepareError, match=(
            r"huge.vrt: size: expected at most 100,000,000 cells, found "
            r"200,000 x 200,000")):
        terrain.read_dem(path)


def test_command_prints_one_line_and_ends_with_status_1(tmp_path):
    from zelm.prepare import main
    z, floors = synthetic.tilted_v(cols=11, rows=20, strips=1)
    dem = _dem(tmp_path, z)
    synthetic.write_station(tmp_path / "s.csv", days=1)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        status = main(["--dem", str(dem), "--outlet", f"{X0 - 5},{Y0}",
                       "--out", str(tmp_path / "p"), "--station",
                       str(tmp_path / "s.csv")])
    assert status == 1
    lines = buf.getvalue().splitlines()
    assert len(lines) == 1 and lines[0].startswith("prepare: --outlet")


def test_units_of_tables_and_stations(tmp_path):
    """Values reach the project files in the model's units."""
    z, floors = synthetic.tilted_v(cols=11, rows=30, strips=1)
    dem = _dem(tmp_path, z)
    project, _ = _prepare(tmp_path, dem, _centre(floors[0], 29))
    prefix = tmp_path / "proj" / "p"
    # Land cover 2 (grassland): Rmin 40 s/m, Rs_ref 100 W/m2, Manning 0.25.
    lc = prefix.with_suffix(".lc").read_text().split()
    rec = lc[1 + 8:1 + 16]
    assert float(rec[2]) == pytest.approx(40 / 86400)
    assert float(rec[3]) == pytest.approx(100 * 86400)
    assert float(rec[6]) == pytest.approx(0.25 / 86400)
    # Soil 1: KsatV 20 mm/h = 0.48 m/day.
    soil = prefix.with_suffix(".soil").read_text().split()
    assert float(soil[2]) == pytest.approx(0.48)
    # The storm of 5 mm/h from hour 6 (local, UTC+1) is 0.12 m/day from
    # day 5/24 of model time (the record starts at 23:00 UTC).
    prep = project.forcing["prep"][0].rows
    at = prep[np.argmin(np.abs(prep[:, 0] - 7 / 24))]
    assert at[1] == pytest.approx(0.12)
    assert prep[np.argmin(np.abs(prep[:, 0] - 3 / 24)), 1] == 0
    assert (prefix.with_suffix(".start").read_text().strip() ==
            "2024-02-29T23:00")
    rh = project.forcing["humidity"][0].rows[:, 1]
    assert np.allclose(rh, 0.75)


def test_stations_are_assigned_by_nearness(tmp_path):
    z, floors = synthetic.tilted_v(cols=21, rows=30, strips=1)
    dem = _dem(tmp_path, z)
    west = tmp_path / "west.csv"
    east = tmp_path / "east.csv"
    synthetic.write_station(west, days=1)
    synthetic.write_station(east, days=1, storm=(0, 3, 1.0))
    x_floor = X0 + (floors[0] + 0.5) * DX
    project, _ = _prepare(
        tmp_path, dem, _centre(floors[0], 29),
        stations=["--station", f"{west}@{x_floor - 50},{Y0 - 150}",
                  "--station", f"{east}@{x_floor + 50},{Y0 - 150}"])
    cx = project.xy[project.tri].mean(axis=1)[:, 0]
    st = project.att["station"]
    off = np.abs(cx - x_floor) > 1e-6
    assert np.array_equal(st[off], (cx[off] > x_floor).astype(int))
    # The east station's storm is in the second precipitation series.
    assert project.forcing["prep"][1].rows[:, 1].max() == pytest.approx(
        0.024)


def test_prepared_project_runs_and_its_budget_closes(tmp_path, zelm_exe):
    z, floors = synthetic.tilted_v(cols=21, rows=40, strips=1)
    dem = _dem(tmp_path, z)
    # Tolerances tight enough that the solver's error stays well below the
    # budget's bound.
    _prepare(tmp_path, dem, _centre(floors[0], 39), "--days", "1",
             "--reltol", "1e-5", "--abstol", "1e-6", "--zelm", str(zelm_exe),
             check=True)
    proj = tmp_path / "proj"
    # The DEM's coordinate system kept with the project, and named by the
    # NetCDF results.
    from pyproj import CRS
    assert CRS.from_wkt((proj / "p.crs").read_text()).to_epsg() == \
        synthetic.UTM33N
    r = subprocess.run([str(zelm_exe), "--netcdf", "p"], cwd=proj,
                       capture_output=True, text=True, timeout=300,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-2000:]
    import netCDF4
    with netCDF4.Dataset(proj / "p.nc") as nc:
        assert CRS.from_wkt(nc["crs"].crs_wkt).to_epsg() == synthetic.UTM33N
        assert nc["node_x"].grid_mapping == "crs"
    lines = (proj / "p.rivFlx1").read_text().splitlines()
    assert len(lines) == 24
    q = [float(v) for v in lines[-1].split()[1:]]
    assert max(q) > 0  # the storm reaches the outlet
    # The water budget closes: what came in equals what left plus the
    # change of storage.
    budget = proj / "p.budget"
    if budget.exists():
        rows = [ln.split("\t") for ln in budget.read_text().splitlines()]
        last = dict(zip(rows[0], rows[-1]))
        assert float(last["cum_inflow_m3"]) > 0
        assert abs(float(last["cum_discrepancy_pct"])) < 0.1


def _fan():
    """The elements around a channel node C (z 9) that the channel enters
    from Cin (z 10) and leaves to Cout (z 8): above it a fan of four, of
    which only the first and the last hold a channel edge; below it two
    banks. Every node drains along edges (each hillslope node has C beside
    it), yet the second element of the fan, (C, x1, x2), lies lower than
    all its neighbours: a hollow no channel drains."""
    ang = np.radians([135.0, 90.0, 45.0])
    xy = np.array([[0, 0], [-10, 0], [10, 0], *zip(10 * np.cos(ang),
                                                   10 * np.sin(ang)),
                   [0, -10]], dtype=float)
    c, cin, cout, x1, x2, x3, low = range(7)
    z = np.array([9.0, 10.0, 8.0, 9.5, 9.2, 9.8, 10.0])
    tri = np.array([[c, x1, cin], [c, x2, x1], [c, x3, x2], [c, cout, x3],
                    [c, cin, low], [c, low, cout]])
    from zelm.prepare import mesh
    assert np.all(mesh.triangle_areas(xy, tri) > 0)
    channel = np.zeros(len(xy), dtype=bool)
    channel[[c, cin, cout]] = True
    return xy, tri, mesh.neighbours(tri), z, channel, {0, 3, 4, 5}


def test_every_element_drains_to_a_channel():
    """An element lower than all its neighbours is raised by its node
    across the edge it drains over, and nothing else moves: the channel
    keeps its bed and the elements that drained stay as they were."""
    from zelm.prepare import mesh
    xy, tri, nabr, z, channel, banks = _fan()
    assert list(mesh.hollow_elements(tri, nabr, z, banks)) == [1]
    out, raised, top = mesh.drain_elements(xy, tri, nabr, z, banks, channel,
                                           1e-4)
    assert raised == 1 and len(mesh.hollow_elements(tri, nabr, out,
                                                    banks)) == 0
    moved = np.flatnonzero(out != z)
    assert list(moved) == [3]  # x1, across the edge (C, x2) to element 2
    zel = out[tri].mean(axis=1)
    assert zel[2] < zel[1] < zel[2] + 0.01
    assert top == pytest.approx(out[3] - z[3])


def test_hillslope_below_its_channel_is_raised_into_it():
    """Channel nodes take the conditioned DEM after the nodes were drained:
    a hillslope node left below the channel node beside it (x2 at 8.5
    beside C at 9) is raised to drain into it, the channel and the nodes
    already above it untouched."""
    from zelm.prepare import mesh
    xy, tri, _, z, channel, _ = _fan()
    z = z.copy()
    z[4] = 8.5
    out, raised = mesh.drain_to(xy, tri, z, 2, 1e-4, fixed=channel)
    assert raised == 1
    assert out[0] < out[4] <= out[0] + 1e-4 * 10 + 1e-12
    keep = np.arange(len(z)) != 4
    assert np.array_equal(out[keep], z[keep])
