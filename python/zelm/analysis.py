"""Catchment totals of a run: the outlet hydrograph, its peak and volume,
evapotranspiration, precipitation and the stores over time.

Rates between written times are taken as linear (trapezoids), the first
written value over the first interval, as the C++ ``zelm_report`` does, so
that both give the same figures from the same files.
"""

import numpy as np
import pandas as pd

from . import project as prj


def time_dim(da):
    return next(d for d in da.dims if d.startswith("time"))


def integrate(times, rate_per_day, start):
    """The volume of a rate (per day) given at written times (minutes):
    trapezoids between the times, the first value held over the first
    interval from `start`."""
    t = np.asarray(times, dtype=float)
    v = np.asarray(rate_per_day, dtype=float)
    if len(t) == 0:
        return 0.0
    total = v[0] * (t[0] - start) / 1440
    total += np.sum(0.5 * (v[1:] + v[:-1]) * np.diff(t) / 1440)
    return float(total)


def outlet_discharge(ds, rivers):
    """Discharge through the outlets (m3/day) at the written times: the
    channel discharge of every segment that drains out of the network."""
    outlets = np.flatnonzero(rivers["down"].values < 0)
    q = ds["channel_discharge"].isel(segment=outlets).sum("segment")
    q.attrs = {"units": "m3 day-1", "long_name": "outlet discharge"}
    return q


def catchment_rate(ds, name, mesh):
    """Area-weighted catchment total of an element rate (m3/day)."""
    area = mesh["face_area"].values
    return (ds[name] * area).sum("face")


def precipitation_per_interval(precip, times):
    """Rain and snow of the land-surface steps summed into the intervals
    that end at the given times (m3 per interval)."""
    t = np.asarray(times, dtype=float)
    ends = precip.index.values + precip["minutes"].values
    which = np.searchsorted(t, ends - 1e-9, side="left")
    out = pd.DataFrame({"rain": np.zeros(len(t)), "snow": np.zeros(len(t))},
                       index=pd.Index(t, name="time"))
    ok = which < len(t)
    for col in ("rain", "snow"):
        out[col] = np.bincount(which[ok], precip[col].values[ok],
                               minlength=len(t))[:len(t)]
    return out


def storage(ds, mesh, porosity):
    """Catchment-mean water held in each land store (mm) at the written
    times of the stores: surface water, unsaturated and saturated zones
    (filled pore space times porosity), snow and interception."""
    area = mesh["face_area"].values
    total = area.sum()
    out = {}
    for name, label, factor in (
            ("surface_water_depth", "surface water", 1.0),
            ("unsaturated_storage", "unsaturated zone", porosity),
            ("groundwater_height", "groundwater", porosity),
            ("snow_storage", "snow", 1.0),
            ("interception_storage", "interception", 1.0)):
        if name in ds:
            da = ds[name]
            v = (da * (area * factor)).sum("face") / total * 1000
            out[label] = pd.Series(v.values, index=da[time_dim(da)].values)
    return pd.DataFrame(out)


def summarize(project, ds, mesh=None, rivers=None, control=None):
    """The figures of a run that the C++ report also gives: catchment area,
    outlet peak (m3/day), time of peak, outlet volume, canopy evaporation,
    transpiration, ground evaporation and rain and snow (m3)."""
    mesh = prj.read_mesh(project) if mesh is None else mesh
    rivers = prj.read_rivers(project, mesh) if rivers is None else rivers
    control = prj.read_control(project) if control is None else control
    start = control["StartTime"]
    s = {"project": str(project), "elements": mesh.sizes["face"],
         "segments": len(rivers), "area": float(mesh["face_area"].sum()),
         "start_time": start, "end_time": float(control["times"][-1]),
         "outlets": [int(k) + 1 for k in np.flatnonzero(
             rivers["down"].values < 0)]}
    if "channel_discharge" in ds and len(rivers):
        q = outlet_discharge(ds, rivers)
        t = q[time_dim(q)].values
        s["peak"], s["peak_time"] = 0.0, start
        if len(t) and q.max() > 0:
            k = int(np.argmax(q.values))
            s["peak"], s["peak_time"] = float(q.values[k]), float(t[k])
        s["outlet_volume"] = integrate(t, q.values, start)
    for k, name in enumerate(("canopy_evaporation", "transpiration",
                              "ground_evaporation")):
        if name in ds:
            r = catchment_rate(ds, name, mesh)
            s[name] = integrate(r[time_dim(r)].values, r.values, start)
    p = prj.precipitation(project, mesh, control)
    s["rain"], s["snow"] = float(p["rain"].sum()), float(p["snow"].sum())
    return s


def read_observed(path):
    """An observed hydrograph as the ensemble reads it: lines of model
    minutes and discharge (m3/day), times increasing, a first line that is
    not two numbers taken for a header.  Returns (minutes, discharge)."""
    path = str(path)
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as err:
        raise prj.ProjectError(f"{path}: observed hydrograph: cannot be read "
                               f"({err.strerror})") from None
    rows = []
    for n, line in enumerate(lines, 1):
        words = line.split()
        if not words:
            continue
        try:
            if len(words) != 2:
                raise ValueError
            t, q = float(words[0]), float(words[1])
        except ValueError:
            if n == 1:
                continue  # a header
            raise prj.ProjectError(f"{path}: line {n}: observed hydrograph: "
                                   "expected lines of minutes and discharge"
                                   ) from None
        if not (np.isfinite(t) and np.isfinite(q)):
            raise prj.ProjectError(f"{path}: line {n}: observed hydrograph: "
                                   "expected finite numbers")
        if rows and not t > rows[-1][0]:
            raise prj.ProjectError(f"{path}: line {n}: observed hydrograph: "
                                   "expected increasing times")
        rows.append((t, q))
    if len(rows) < 2:
        raise prj.ProjectError(f"{path}: observed hydrograph: expected at "
                               "least two lines of minutes and discharge")
    a = np.array(rows)
    return a[:, 0], a[:, 1]


def goodness_of_fit(times, simulated, obs_times, observed):
    """The simulated hydrograph against the observed one, taken at the
    simulated times within the observed record (observations interpolated
    linearly there, as the ensemble does): Nash-Sutcliffe efficiency,
    Kling-Gupta efficiency and the volume error in per cent of the observed
    volume.  Returns a dict; NaN where a score is undefined."""
    t = np.asarray(times, dtype=float)
    s = np.asarray(simulated, dtype=float)
    inside = (t >= obs_times[0]) & (t <= obs_times[-1])
    s = s[inside]
    o = np.interp(t[inside], obs_times, observed)
    out = {"pairs": int(inside.sum()), "nse": np.nan, "kge": np.nan,
           "volume_error_pct": np.nan}
    if len(o) < 2:
        return out
    var = np.sum((o - o.mean()) ** 2)
    if var > 0:
        out["nse"] = 1 - np.sum((s - o) ** 2) / var
    if o.std() > 0 and o.mean() != 0 and s.std() > 0:
        r = np.corrcoef(s, o)[0, 1]
        alpha = s.std() / o.std()
        beta = s.mean() / o.mean()
        out["kge"] = 1 - np.sqrt((r - 1) ** 2 + (alpha - 1) ** 2 +
                                 (beta - 1) ** 2)
    if o.sum() != 0:
        out["volume_error_pct"] = 100 * (s.sum() - o.sum()) / o.sum()
    return out


def flow_duration(discharge):
    """The flow-duration curve: discharges from the largest down, and the
    share of the record (0 to 1, Weibull plotting position) each is
    equalled or exceeded."""
    q = np.sort(np.asarray(discharge, dtype=float))[::-1]
    exceed = np.arange(1, len(q) + 1) / (len(q) + 1)
    return exceed, q


def cumulative_depths(times, start, precipitation_m3, discharge, area):
    """Cumulative catchment precipitation and outlet runoff (mm) at the
    written times: the precipitation of each interval summed, the outlet
    discharge (m3/day) integrated by the trapezoidal rule from the start."""
    t = np.asarray(times, dtype=float)
    rain = np.cumsum(np.asarray(precipitation_m3, dtype=float)) / area * 1000
    q = np.asarray(discharge, dtype=float)
    tt = np.concatenate([[start], t])
    qq = np.concatenate([[q[0]], q])
    runoff = np.cumsum(0.5 * (qq[1:] + qq[:-1]) * np.diff(tt) / 1440)
    return rain, runoff / area * 1000
