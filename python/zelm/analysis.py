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
