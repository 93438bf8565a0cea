"""Readers of a run's results: the text result files (with their rule
undone), the NetCDF result file, the budget and the solver statistics.

The text result files hold at each written time the sum of a variable's
values at the output times of the interval divided by the interval's length
in minutes.  The readers here turn every line back into the mean of those
values, so the datasets of the text files and of the NetCDF file agree
(the text files keep six decimals, so their means carry a rounding error of
up to 5e-7 times the interval over the number of output times averaged).

Datasets use the variable names of the NetCDF file (see ``variables``), the
dimensions "face" (elements) and "segment" (river segments), and one time
dimension per output interval: "time" when all written variables share one
interval, "time_<minutes>" for each otherwise.  Times are model minutes; with
a start date a "date" coordinate beside each time gives calendar dates.
"""

import io
import pathlib
import re

import numpy as np
import pandas as pd
import xarray as xr

from . import project as prj
from .variables import RESULTS, interval_of, lookup


def read_text_file(path, objects=None):
    """Lines of one text result file as (times, values): each line the time
    and one tab-ended field per object.  A last line cut short by a stopped
    run is not a result and is left out; an empty file gives no rows."""
    path = pathlib.Path(path)
    data = path.read_bytes()
    end = data.rfind(b"\t\n")
    data = data[:end + 2] if end >= 0 else b""
    if not data:
        return np.empty(0), np.empty((0, objects or 0))
    lines = data.split(b"\n")[:-1]
    fields = {line.count(b"\t") for line in lines}
    want = objects + 1 if objects is not None else next(iter(fields))
    if fields != {want}:
        bad = next(k for k, line in enumerate(lines, 1)
                   if line.count(b"\t") != want)
        raise prj.ProjectError(f"{path}: line {bad}: expected {want} "
                               "tab-ended fields")
    try:
        # Every field ends with a tab: each line parses with one empty
        # column more, dropped here.
        table = pd.read_csv(io.BytesIO(data), sep="\t", header=None,
                            dtype=float, engine="c").to_numpy()[:, :-1]
    except (ValueError, pd.errors.ParserError) as err:
        raise prj.ProjectError(f"{path}: expected lines of tab-ended "
                               f"numbers ({err})") from None
    return table[:, 0], table[:, 1:]


def samples_per_line(times, line_times):
    """How many output times each written line sums: the output times after
    the previous line up to its own (times written with six decimals)."""
    out = times[1:]
    ends = np.searchsorted(out, np.asarray(line_times) + 1e-6, side="right")
    counts = np.diff(np.concatenate([[0], ends]))
    if np.any(counts <= 0):
        bad = np.asarray(line_times)[counts <= 0][0]
        raise prj.ProjectError(f"a result line at time {bad:f} matches no "
                               "output time of the run control")
    return counts


def _time_name(intervals, interval):
    return "time" if len(intervals) == 1 else f"time_{interval}"


def _add_dates(ds, start_date):
    """A "date" coordinate beside each time dimension."""
    if not start_date:
        return ds
    origin = pd.Timestamp(start_date)
    for dim in [d for d in ds.dims if d.startswith("time")]:
        minutes = ds[dim].values
        dates = origin + pd.to_timedelta(minutes, unit="min")
        name = "date" if dim == "time" else f"date_{dim[5:]}"
        ds = ds.assign_coords({name: (dim, dates.values)})
    ds.attrs["start_date"] = str(start_date)
    return ds


def read_text_results(project, names=None, start_date=None, results=None):
    """The text result files of a run as one Dataset of interval means.

    names: variable names or extensions to read (default: every variable
    the run control switches on).  start_date: calendar date of model time 0
    (default: the project's ``.start`` file, if any).  results: the prefix
    of the result files when they are not beside the inputs (a run with
    --output-dir=DIR: DIR/NAME)."""
    results = project if results is None else results
    control = prj.read_control(project)
    mesh = prj.read_mesh(project)
    ne = mesh.sizes["face"]
    nr = len(prj.read_rivers(project))
    wanted = RESULTS if names is None else [lookup(n) for n in names]
    chosen = []
    for r in wanted:
        intv = interval_of(control, r)
        if intv is None:
            if names is not None:
                raise prj.ProjectError(
                    f"{project}.para: {r.ext[1:]} results are not switched on")
            continue
        if r.location == "segment" and nr == 0:
            continue
        chosen.append((r, intv))
    intervals = sorted({i for _, i in chosen})
    data, coords, lengths = {}, {}, {}
    read = {}
    for r, intv in chosen:
        n = nr if r.location == "segment" else ne
        t, v = read_text_file(prj.project_path(results, r.ext), n)
        read[r.name] = (r, intv, t, v)
        dim = _time_name(intervals, intv)
        lengths[dim] = min(lengths.get(dim, len(t)), len(t))
    for name, (r, intv, t, v) in read.items():
        dim = _time_name(intervals, intv)
        k = lengths[dim]
        t, v = t[:k], v[:k]
        if dim not in coords:
            samples = samples_per_line(control["times"], t)
            prev = np.concatenate([[control["StartTime"]], t[:-1]])
            coords[dim] = (t, samples, prev, intv)
        samples = coords[dim][1]
        mean = v * intv / samples[:, None]
        space = "segment" if r.location == "segment" else "face"
        data[name] = ((dim, space), mean,
                      {"units": r.units, "long_name": r.long_name,
                       "result_file": r.ext, "cell_methods": "time: mean"})
    ds = xr.Dataset(data)
    for dim, (t, samples, prev, intv) in coords.items():
        ds = ds.assign_coords({
            dim: (dim, t, {"units": "minutes", "standard_name": "time",
                           "long_name": "end of the output interval",
                           "output_interval_minutes": intv}),
            f"{dim}_samples": (dim, samples.astype(np.int32)),
            f"{dim}_start": (dim, prev, {"units": "minutes"}),
        })
    ds.attrs["project"] = str(project)
    ds.attrs["source_files"] = "text"
    if start_date is None:
        start_date = prj.read_start_date(project)
    return _add_dates(ds, start_date)


def river_netcdf_path(path):
    """The river network's NetCDF file beside a run's ``<project>.nc``:
    ``<project>.river.nc``."""
    path = pathlib.Path(path)
    name = path.name[:-3] if path.name.endswith(".nc") else path.name
    return path.with_name(name + ".river.nc")


def open_netcdf(path):
    """The NetCDF result files as one Dataset with times in model minutes
    (and a "date" coordinate when the run had a start date), interval starts
    as "<time>_start" coordinates, the same layout as read_text_results.

    ``path`` names ``<project>.nc`` (the element mesh, its results and the
    budget); the river network's ``<project>.river.nc`` beside it, when
    there, is merged in (its nodes as "river_node")."""
    ds = xr.open_dataset(path, decode_times=False, decode_timedelta=False,
                         mask_and_scale=False)
    river = river_netcdf_path(path)
    if river.is_file():
        rv = xr.open_dataset(river, decode_times=False,
                             decode_timedelta=False, mask_and_scale=False)
        ds = xr.merge([ds, rv], compat="override", combine_attrs="override")
    # Without a start date the files count from a default origin, which is
    # no date of the run.
    dated = "time_origin" not in ds.attrs
    start_date = None
    for dim in [d for d in ds.dims if d.startswith("time")]:
        units = ds[dim].attrs.get("units", "")
        m = re.match(r"minutes since (\d{4}-\d\d-\d\d) (\d\d:\d\d)", units)
        if m and dated:
            start_date = f"{m.group(1)}T{m.group(2)}"
        coords = {}
        if f"{dim}_bounds" in ds:
            coords[f"{dim}_start"] = (dim, ds[f"{dim}_bounds"].values[:, 0],
                                      {"units": "minutes"})
        if f"{dim}_samples" in ds.data_vars:
            coords[f"{dim}_samples"] = ds[f"{dim}_samples"]
        ds = ds.assign_coords(coords)
    ds.attrs["source_files"] = "netcdf"
    ds.attrs.pop("start_date", None)
    return _add_dates(ds, start_date)


def read_results(project, start_date=None, results=None):
    """The results of a run: the NetCDF file ``<results>.nc`` when it
    exists, otherwise the text result files (results: their prefix, by
    default the project's)."""
    results = project if results is None else results
    nc = prj.project_path(results, ".nc")
    if nc.is_file():
        return open_netcdf(nc)
    return read_text_results(project, start_date=start_date, results=results)


def read_stats(project):
    """The solver statistics of a completed run (``<project>.stats``): name
    to number; None when the file does not exist."""
    path = prj.project_path(project, ".stats")
    if not path.is_file():
        return None
    stats = {}
    for n, line in enumerate(path.read_text().splitlines(), 1):
        words = line.split()
        if not words:
            continue
        if len(words) != 2:
            raise prj.ProjectError(f"{path}: line {n}: expected a name and a "
                                   "value")
        value = float(words[1])
        stats[words[0]] = int(value) if value.is_integer() else value
    return stats


_UNITS = {"m3": "m3", "pct": "%", "min": "minutes"}


def read_budget(project):
    """The run's water budget (``<project>.budget``) as a DataFrame indexed
    by the output time (minutes): one column per column of the file, named
    as in its header ("rain_m3", ..., "cum_discrepancy_pct"); the unit of
    each column, from its name's suffix, in ``df.attrs["units"]``.  None
    when the file does not exist."""
    path = prj.project_path(project, ".budget")
    if not path.is_file():
        return None
    lines = [l for l in path.read_text().splitlines() if l.strip()]
    if not lines:
        return None
    names = lines[0].split()
    rows = []
    for n, line in enumerate(lines[1:], 2):
        words = line.split()
        if len(words) != len(names):
            # A line cut short by a stopped run ends the budget.
            if n == len(lines):
                break
            raise prj.ProjectError(f"{path}: line {n}: expected {len(names)} "
                                   f"columns, found {len(words)}")
        rows.append([float(w) for w in words])
    df = pd.DataFrame(rows, columns=names)
    if names[0].startswith("time"):
        df = df.set_index(names[0])
    df.attrs["units"] = {c: _UNITS.get(c.rsplit("_", 1)[-1], "")
                         for c in names}
    return df
