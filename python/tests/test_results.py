"""Readers of a run's results: the NetCDF file against the text files of the
same run, the variable table against the file's own attributes, and the
small files beside the results."""

import numpy as np
import pytest
import xarray as xr

from zelm import results as res
from zelm.variables import RESULTS


def test_netcdf_opens_in_xarray_with_its_conventions(valley):
    # The element mesh and the river network, each in its own file.
    mesh = xr.open_dataset(str(valley) + ".nc")
    river = xr.open_dataset(str(valley) + ".river.nc")
    assert river.attrs["Conventions"] == "CF-1.8 UGRID-1.0"
    assert "river" not in mesh and "mesh" not in river
    ds = xr.merge([mesh, river], compat="override")
    assert ds.attrs["Conventions"] == "CF-1.8 UGRID-1.0"
    assert ds["mesh"].attrs["cf_role"] == "mesh_topology"
    assert ds["river"].attrs["topology_dimension"] == 1
    # Every result variable of the model, with the names, units and long
    # names this package gives them, at full precision.
    for r in RESULTS:
        da = ds[r.name]
        assert da.dtype == np.float64
        assert da.attrs["units"] == r.units, r.name
        assert da.attrs["long_name"] == r.long_name, r.name
        assert da.attrs["result_file"] == r.ext
        assert da.dims[1] == ("segment" if r.location == "segment" else "face")
    assert ds["channel_discharge"].attrs["standard_name"] == \
        "water_volume_transport_in_river_channel"
    assert ds.sizes["time_60"] == 24 and ds.sizes["time_120"] == 12
    # CF time coordinates: decoded as dates from the run's start date.
    assert str(ds["time_60"].values[0]) == "2026-03-01T07:00:00.000000000"
    assert str(ds["time_120"].values[-1]) == "2026-03-02T06:00:00.000000000"
    assert str(ds["budget_time"].values[0]) == "2026-03-01T06:15:00.000000000"


def test_text_files_with_their_rule_undone_equal_the_netcdf_file(valley):
    text = res.read_text_results(valley)
    nc = res.open_netcdf(str(valley) + ".nc")
    assert nc.attrs["start_date"] == "2026-03-01T06:00"
    np.testing.assert_array_equal(nc["date_60"].values[:2], np.array(
        ["2026-03-01T07:00", "2026-03-01T08:00"], dtype="datetime64[ns]"))
    assert set(text.data_vars) == {r.name for r in RESULTS}
    for dim, samples in (("time_60", 4), ("time_120", 8)):
        np.testing.assert_array_equal(text[dim], nc[dim])
        np.testing.assert_array_equal(text[f"{dim}_samples"], samples)
        np.testing.assert_array_equal(nc[f"{dim}_samples"], samples)
        np.testing.assert_array_equal(text[f"{dim}_start"], nc[f"{dim}_start"])
    moved = 0
    for r in RESULTS:
        a, b = text[r.name].values, nc[r.name].values
        assert a.shape == b.shape, r.name
        dim = text[r.name].dims[0]
        interval = 60 if dim == "time_60" else 120
        samples = text[f"{dim}_samples"].values[:, None]
        # Six decimals of a sum divided by the interval.
        tol = 5.01e-7 * interval / samples
        assert np.all(np.abs(a - b) <= tol), r.name
        moved += np.abs(b).max() > 0
    assert moved >= 15  # a run that moves water, not a file of zeros


def test_dates_from_a_start_date(valley):
    ds = res.read_text_results(valley, names=["surf", "stage"],
                               start_date="2026-03-01T06:00")
    assert list(ds.data_vars) == ["surface_water_depth", "river_stage"]
    assert str(ds["date"].values[0]) == "2026-03-01T07:00:00.000000000"
    assert "time" in ds.dims  # one interval: one plain time dimension


def test_a_line_cut_short_by_a_stopped_run_is_not_read(tmp_path):
    f = tmp_path / "p.GW"
    f.write_text("60.000000\t1.000000\t2.000000\t\n120.000000\t1.5")
    t, v = res.read_text_file(f, 2)
    np.testing.assert_array_equal(t, [60])
    np.testing.assert_array_equal(v, [[1, 2]])
    f.write_text("60.000000\t1.000000\t\n")
    with pytest.raises(res.prj.ProjectError, match="line 1: expected 3"):
        res.read_text_file(f, 2)
    f.write_text("60.000000\t1.000000\t2.000000\t\n120.000000\t1.0\t\n")
    with pytest.raises(res.prj.ProjectError, match="line 2: expected 3"):
        res.read_text_file(f, 2)


def test_samples_per_line_count_the_output_times_of_each_interval():
    # output times 30, 60, ..., 240 and lines every 60 minutes: the first
    # line holds times 30 and 60.
    times = np.arange(0, 241, 30.0)
    np.testing.assert_array_equal(
        res.samples_per_line(times, [60, 120, 180, 240]), [2, 2, 2, 2])
    with pytest.raises(res.prj.ProjectError, match="matches no output time"):
        res.samples_per_line(times, [60, 60])


def test_stats_and_budget_files(tmp_path, valley):
    p = tmp_path / "p"
    assert res.read_stats(p) is None and res.read_budget(p) is None
    (tmp_path / "p.stats").write_text("steps 120\nrhs_evals 300\n")
    assert res.read_stats(p) == {"steps": 120, "rhs_evals": 300}
    stats = res.read_stats(valley)
    assert stats["steps"] > 0 and stats["rhs_evals"] >= stats["steps"]

    # The model's budget: one line per output time, the cumulative columns
    # the sums of the interval columns; its last line cut short is dropped.
    b = res.read_budget(valley)
    np.testing.assert_array_equal(b.index, np.arange(15, 1441, 15))
    assert b.attrs["units"]["cum_rain_m3"] == "m3"
    assert b.attrs["units"]["discrepancy_pct"] == "%"
    for term in ("rain", "outflow", "d_storage"):
        assert b[f"{term}_m3"].sum() == pytest.approx(
            b[f"cum_{term}_m3"].iloc[-1], rel=1e-8, abs=1e-6)
    text = open(str(valley) + ".budget").read()
    (tmp_path / "p.budget").write_text(text + "1455.000000\t3.5")
    assert len(res.read_budget(p)) == len(b)
