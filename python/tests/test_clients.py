"""The NetCDF result files in the programs hydrologists open them with: the
mesh viewer of the desktop GIS (its mesh layer through python3-qgis, headless)
and the UGRID reader of the scientific viewer (python3-paraview's VTK), both
from the plain file paths; and the CF attributes every variable must carry.

Each client runs in a process of its own (its application object and
libraries are not meant to share a test process).  The clients are
installed by scripts/install-deps.sh; a machine without them skips."""

import json
import os
import pathlib
import re
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

from conftest import set_output_schedule
from zelm import results as res

PYTHON = "/usr/bin/python3"

QGIS_PROBE = r'''
import json, os, sys
os.environ["QT_QPA_PLATFORM"] = "offscreen"
from qgis.core import QgsApplication, QgsMeshLayer, QgsMeshDatasetIndex
app = QgsApplication([], False)
app.initQgis()
lay = QgsMeshLayer(sys.argv[1], "results", "mdal")
out = {"valid": lay.isValid()}
if lay.isValid():
    dp = lay.dataProvider()
    out.update(faces=dp.faceCount(), vertices=dp.vertexCount(),
               edges=dp.edgeCount(), crs=lay.crs().authid())
    ext = lay.temporalProperties().timeExtent()
    out["extent"] = [ext.begin().toString("yyyy-MM-ddTHH:mm"),
                     ext.end().toString("yyyy-MM-ddTHH:mm")]
    groups = {}
    for g in range(dp.datasetGroupCount()):
        md = dp.datasetGroupMetadata(g)
        n = {md.DataOnFaces: dp.faceCount(), md.DataOnEdges: dp.edgeCount()
             }.get(md.dataType(), dp.vertexCount())
        sets = []
        for i in range(dp.datasetCount(g)):
            idx = QgsMeshDatasetIndex(g, i)
            block = dp.datasetValues(idx, 0, n)
            sets.append({"hours": dp.datasetMetadata(idx).time(),
                         "values": [block.value(k).scalar()
                                    for k in range(n)]})
        groups[md.name()] = sets
    out["groups"] = groups
print(json.dumps(out))
sys.stdout.flush()
os._exit(0)  # the application's teardown is not under test
'''

VTK_PROBE = r'''
import json, sys
from vtkmodules.vtkIONetCDF import vtkNetCDFUGRIDReader
from vtkmodules.vtkCommonExecutionModel import (
    vtkStreamingDemandDrivenPipeline as P)
from vtkmodules.util.numpy_support import vtk_to_numpy
r = vtkNetCDFUGRIDReader()
r.SetFileName(sys.argv[1])
r.UpdateInformation()
info = r.GetOutputInformation(0)
times = list(info.Get(P.TIME_STEPS())) if info.Has(P.TIME_STEPS()) else []
r.Update()
o = r.GetOutput()
pd, cd = o.GetPointData(), o.GetCellData()
print(json.dumps({
    "cells": o.GetNumberOfCells(), "points": o.GetNumberOfPoints(),
    "times": times,
    "point_arrays": [pd.GetArrayName(i) for i in range(pd.GetNumberOfArrays())],
    "groundwater_height": vtk_to_numpy(
        cd.GetArray("groundwater_height")).tolist()}))
'''


def probe(script, path, need):
    """Runs a client's probe on a file; skips when the client is absent
    (`need`, an import statement, fails)."""
    have = subprocess.run([PYTHON, "-c", need], capture_output=True)
    if have.returncode != 0:
        pytest.skip(f"{need}: not installed (scripts/install-deps.sh)")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=str(pathlib.Path(path).parent))
    run = subprocess.run([PYTHON, "-c", script, str(path)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    line = [l for l in run.stdout.splitlines() if l.startswith("{")][-1]
    return json.loads(line), run.stderr


@pytest.fixture(scope="module")
def mapped(tmp_path_factory, zelm_exe, zelm_gen):
    """A generated valley in UTM zone 17N (its .crs a WKT definition), run
    without a start date: output times every 15 minutes, every result
    written hourly (one time axis: the mesh viewer reads results on a
    single time dimension)."""
    pyproj = pytest.importorskip("pyproj")
    d = tmp_path_factory.mktemp("mapped")
    project = d / "valley"
    subprocess.run([str(zelm_gen), "--elements", "60", "--days", "1",
                    str(project)], check=True, capture_output=True)
    set_output_schedule(project, 15, 60)
    (d / "valley.crs").write_text(pyproj.CRS.from_epsg(32617).to_wkt() + "\n")
    run = subprocess.run([str(zelm_exe), "--quiet", "--netcdf", str(project)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-2000:]
    return project


def test_mesh_viewer_opens_both_files_from_their_plain_paths(mapped):
    text = res.read_text_results(mapped)
    mesh, _ = probe(QGIS_PROBE, str(mapped) + ".nc", "import qgis.core")
    assert mesh["valid"]
    assert mesh["faces"] == text.sizes["face"]
    assert mesh["crs"] == "EPSG:32617"
    # Model time 0 at the default origin: the first hourly line at 01:00,
    # the last at the end of the day.
    assert mesh["extent"] == ["2000-01-01T01:00", "2000-01-02T00:00"]
    groups = mesh["groups"]
    for name in ("ponded surface water depth", "transpiration",
                 "height of the water table above the aquifer bottom",
                 "ground surface at the node"):
        assert name in groups, sorted(groups)
    # Values at a time equal the text files' (their rule undone).
    gw = groups["height of the water table above the aquifer bottom"]
    et = groups["transpiration"]
    assert len(gw) == len(et) == text.sizes["time"] == 24
    for sets, var, interval in ((gw, "groundwater_height", 60),
                                (et, "transpiration", 60)):
        for i in (0, len(sets) // 2, len(sets) - 1):
            assert sets[i]["hours"] == pytest.approx((i + 1) * interval / 60)
            want = text[var].values[i]
            dim = text[var].dims[0]
            # Six decimals of a sum divided by the interval.
            tol = 5.01e-7 * interval / text[f"{dim}_samples"].values[i]
            np.testing.assert_allclose(sets[i]["values"], want, atol=tol)
    assert np.ptp(gw[-1]["values"]) > 0  # a field, not a constant

    river, _ = probe(QGIS_PROBE, str(mapped) + ".river.nc",
                     "import qgis.core")
    assert river["valid"]
    nr = text.sizes["segment"]
    assert river["edges"] == nr and river["vertices"] <= nr + 1
    assert river["crs"] == "EPSG:32617"
    q = river["groups"]["channel discharge downstream or through the outlet"]
    want = text["channel_discharge"].values
    assert len(q) == len(want)
    for i in (0, len(q) - 1):
        np.testing.assert_allclose(q[i]["values"], want[i], atol=5.01e-7 * 60,
                                   rtol=0)
    assert max(q[-1]["values"]) > 0


def test_ugrid_reader_reads_the_cells_nodes_and_a_variable(mapped):
    # The reader ships with ParaView's VTK (python3-paraview), not with
    # Debian's VTK 9.1.
    out, log = probe(VTK_PROBE, str(mapped) + ".nc",
                     "from vtkmodules.vtkIONetCDF import vtkNetCDFUGRIDReader")
    nc = res.open_netcdf(str(mapped) + ".nc")
    assert "Multi-meshes" not in log
    assert out["cells"] == nc.sizes["face"]
    assert out["points"] == nc.sizes["node"]
    assert {"node_zmin", "node_zmax"} <= set(out["point_arrays"])
    np.testing.assert_array_equal(out["times"], nc["time"].values)
    np.testing.assert_array_equal(out["groundwater_height"],
                                  nc["groundwater_height"].values[0])


# Standard names of the CF table that the files use.
CF_STANDARD_NAMES = {
    "time", "projection_x_coordinate", "projection_y_coordinate",
    "surface_altitude", "cell_area", "water_volume_transport_in_river_channel",
}
UNITS = {"m", "m2", "m3", "m day-1", "m3 day-1", "1"}
MESH_DIMS = {"node": "node", "face": "face", "river_node": "node",
             "segment": "edge"}


def cf_problems(path):
    """What a CF and UGRID reading of the file's attributes finds wrong."""
    problems = []
    with netCDF4.Dataset(path) as ds:
        if "CF-1.8" not in ds.getncattr("Conventions"):
            problems.append("Conventions")
        meshes = {n for n, v in ds.variables.items()
                  if getattr(v, "cf_role", "") == "mesh_topology"}
        if len(meshes) != 1:
            problems.append(f"{len(meshes)} mesh topologies")
        for name, v in ds.variables.items():
            attrs = v.ncattrs()
            where = f"{path.name}:{name}"
            if "standard_name" in attrs and \
                    v.standard_name not in CF_STANDARD_NAMES:
                problems.append(f"{where}: standard_name {v.standard_name}")
            if "units" in attrs and name.startswith(("time", "budget_time")):
                if not re.fullmatch(r"minutes since \d{4}-\d\d-\d\d "
                                    r"\d\d:\d\d:\d\d", v.units):
                    problems.append(f"{where}: time units {v.units!r}")
                if getattr(v, "calendar", "") != "standard":
                    problems.append(f"{where}: calendar")
            elif "units" in attrs and v.units not in UNITS:
                problems.append(f"{where}: units {v.units!r}")
            if "bounds" in attrs and v.bounds not in ds.variables:
                problems.append(f"{where}: bounds")
            if "grid_mapping" in attrs:
                gm = ds.variables.get(v.grid_mapping)
                if gm is None or "crs_wkt" not in gm.ncattrs():
                    problems.append(f"{where}: grid_mapping")
            if "cell_methods" in attrs:
                m = re.fullmatch(r"(\w+): (point|mean|sum)", v.cell_methods)
                if not m or m.group(1) not in v.dimensions:
                    problems.append(f"{where}: cell_methods {v.cell_methods}")
            if v.dtype == np.int32 and v.ndim > 0 and np.any(v[:] == -1) \
                    and getattr(v, "_FillValue", None) != -1:
                problems.append(f"{where}: -1 without _FillValue")
            space = [d for d in v.dimensions if d in MESH_DIMS]
            coordinate = name in ("node_x", "node_y", "river_node_x",
                                  "river_node_y") or "cf_role" in attrs
            if space and not coordinate and name not in \
                    ("river_node_mesh_node",):
                if getattr(v, "mesh", None) not in meshes or \
                        getattr(v, "location", None) != MESH_DIMS[space[0]]:
                    problems.append(f"{where}: mesh and location")
            if space and "grid_mapping" not in attrs and \
                    "float" in str(v.dtype):
                problems.append(f"{where}: no grid_mapping")
    return problems


def test_cf_attributes_of_both_files(mapped):
    pyproj = pytest.importorskip("pyproj")
    for path in (pathlib.Path(str(mapped) + ".nc"),
                 pathlib.Path(str(mapped) + ".river.nc")):
        assert cf_problems(path) == [], path
        with netCDF4.Dataset(path) as ds:
            crs = ds["crs"]
            assert pyproj.CRS.from_wkt(crs.crs_wkt).to_epsg() == 32617
            assert crs.spatial_ref == crs.crs_wkt
            assert crs.grid_mapping_name == "transverse_mercator"
            assert "stands for model time 0" in ds.time_origin
    with netCDF4.Dataset(str(mapped) + ".nc") as ds:
        # Four output times a line: means.  A line of one output time is a
        # sample (the tests of the writer hold that).
        assert ds["groundwater_height"].cell_methods == "time: mean"


def test_run_without_start_date_reads_in_model_minutes(mapped):
    nc = res.open_netcdf(str(mapped) + ".nc")
    assert "date" not in nc.coords and "start_date" not in nc.attrs
    assert nc["time"].values[0] == 60.0
    # The river network's file merged in, on its own nodes.
    assert nc.sizes["river_node"] < nc.sizes["node"]
    assert "channel_discharge" in nc and "groundwater_height" in nc
    text = res.read_text_results(mapped)
    np.testing.assert_allclose(nc["channel_discharge"],
                               text["channel_discharge"], atol=5.01e-7 * 60,
                               rtol=0)
