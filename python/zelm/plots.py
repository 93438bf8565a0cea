"""Figures of a run (matplotlib): the outlet hydrograph under inverted
precipitation bars, the stores over time, the budget as bars and a map of
any element variable on the triangles with the river network over it."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.tri as mtri  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from . import analysis  # noqa: E402

# Colours of the outlet discharge and of the river network, used by no other
# figure, so that either is recognised on a rendered page.
DISCHARGE_COLOR = "#08306b"
RIVER_COLOR = "#e7298a"


def _axis_times(ds, dim):
    """Times to plot against: dates when the dataset has them, else hours
    of model time."""
    date = "date" if dim == "time" else f"date_{dim[5:]}"
    if date in ds.coords:
        return ds[date].values, "date"
    return ds[dim].values / 60.0, "model time (h)"


OBSERVED_COLOR = "#d95f02"


def hydrograph(ds, rivers, precip_per_interval=None, catchment_area=None,
               observed=None):
    """Outlet discharge (m3/s) with catchment precipitation (mm/h) as bars
    hanging from the top of the figure, and an observed hydrograph
    (minutes, m3/day) over it when given."""
    q = analysis.outlet_discharge(ds, rivers)
    dim = analysis.time_dim(q)
    x, xlabel = _axis_times(ds, dim)
    fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
    ax.plot(x, q.values / 86400, color=DISCHARGE_COLOR, lw=1.6,
            label="outlet discharge" if observed is None else "simulated")
    if observed is not None:
        ot, oq = observed
        ox = ot / 60.0
        date = "date" if dim == "time" else f"date_{dim[5:]}"
        if date in ds.coords:
            origin = ds[date].values[0] - np.timedelta64(
                int(round(ds[dim].values[0] * 60)), "s")
            ox = origin + (ot * 60).round().astype("timedelta64[s]")
        ax.plot(ox, oq / 86400, color=OBSERVED_COLOR, lw=1.2, ls="--",
                label="observed")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("discharge (m³/s)")
    ax.grid(alpha=0.3)
    top = max(float(q.max()) / 86400, 1e-12)
    if observed is not None:
        top = max(top, float(np.max(observed[1])) / 86400)
    ax.set_ylim(0, top * 1.8)
    if precip_per_interval is not None and catchment_area:
        t = ds[dim].values
        span = np.diff(np.concatenate([[ds[f"{dim}_start"].values[0]], t]))
        p = precip_per_interval.reindex(t).fillna(0)
        rate = (p["rain"] + p["snow"]).values / catchment_area * 1000
        rate = rate / np.maximum(span / 60.0, 1e-12)  # mm/h
        snow = p["snow"].values / catchment_area * 1000 / np.maximum(
            span / 60.0, 1e-12)
        ax2 = ax.twinx()
        if np.issubdtype(np.asarray(x).dtype, np.datetime64):
            width = span / 1440.0  # days: the unit of a date axis
        else:
            width = span / 60.0
        ax2.bar(x, rate, width=-width, align="edge", color="tab:cyan",
                alpha=0.7, label="rain")
        ax2.bar(x, snow, width=-width, align="edge", color="tab:gray",
                alpha=0.9, label="snow")
        ax2.set_ylim(max(rate.max(), 1e-12) * 2.5, 0)
        ax2.set_ylabel("precipitation (mm/h)")
        ax2.legend(loc="upper right")
    ax.legend(loc="center right")
    ax.set_title("Outlet hydrograph")
    return fig


def cumulative(ds, dim, rain_mm, runoff_mm):
    """Cumulative catchment precipitation against cumulative outlet runoff
    (mm) over time: the gap between them is what the catchment kept or
    evaporated."""
    x, xlabel = _axis_times(ds, dim)
    fig, ax = plt.subplots(figsize=(9, 4), layout="constrained")
    ax.plot(x, rain_mm, color="tab:cyan", lw=1.6,
            label="precipitation (rain and snow)")
    ax.plot(x, runoff_mm, color=DISCHARGE_COLOR, lw=1.6,
            label="runoff at the outlet")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("since the start (mm)")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left")
    ax.set_title("Cumulative precipitation and runoff")
    return fig


def flow_duration(discharge, observed=None):
    """The flow-duration curve of the outlet discharge (m3/day given,
    m3/s shown, logarithmic), with the observed one when given."""
    fig, ax = plt.subplots(figsize=(7, 4.5), layout="constrained")
    p, q = analysis.flow_duration(discharge)
    ax.plot(100 * p, q / 86400, color=DISCHARGE_COLOR, lw=1.6,
            label="simulated" if observed is not None else "outlet discharge")
    if observed is not None:
        po, qo = analysis.flow_duration(observed)
        ax.plot(100 * po, qo / 86400, color=OBSERVED_COLOR, lw=1.2, ls="--",
                label="observed")
    if np.all(q > 0):
        ax.set_yscale("log")
    ax.set_xlabel("time the discharge is equalled or exceeded (%)")
    ax.set_ylabel("discharge (m³/s)")
    ax.grid(alpha=0.3, which="both")
    ax.legend(loc="upper right")
    ax.set_title("Flow-duration curve")
    return fig


def stores(ds, mesh, porosity):
    """Catchment-mean water in each land store (mm) over time, and the mean
    river stage and bed water table (m)."""
    s = analysis.storage(ds, mesh, porosity)
    river = [n for n in ("river_stage", "bed_water_table") if n in ds]
    fig, axes = plt.subplots(2 if river else 1, 1, figsize=(9, 6 if river
                             else 4), sharex=True, layout="constrained",
                             squeeze=False)
    ax = axes[0, 0]
    dim = next((analysis.time_dim(ds[n]) for n in
                ("surface_water_depth", "groundwater_height") if n in ds),
               "time")
    x, xlabel = _axis_times(ds, dim)
    for col in s.columns:
        ax.plot(x[:len(s)], s[col].values, lw=1.5, label=col)
    ax.set_ylabel("catchment mean (mm of water)")
    ax.set_yscale("symlog", linthresh=1.0)
    ax.legend(ncol=3, fontsize="small")
    ax.grid(alpha=0.3)
    ax.set_title("Water held in the stores")
    if river:
        ax = axes[1, 0]
        for n in river:
            da = ds[n]
            xd, _ = _axis_times(ds, analysis.time_dim(da))
            ax.plot(xd, da.mean("segment").values, lw=1.5,
                    label=da.attrs.get("long_name", n))
        ax.set_ylabel("mean over segments (m)")
        ax.legend(fontsize="small")
        ax.grid(alpha=0.3)
    axes[-1, 0].set_xlabel(xlabel)
    return fig


def budget_bars(terms, title="Water budget of the run"):
    """Bars of the budget terms (m3): a dict of name to signed volume, in
    the order given; terms of zero are left out."""
    names = [n for n in terms if terms[n] != 0]
    values = np.array([terms[n] for n in names], dtype=float)
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(names) + 1.5),
                           layout="constrained")
    # Grouped names ("in: rain", "out: ...", "storage change: ...") take
    # the colour of their group, others that of their sign.
    group = {"in": "tab:blue", "out": "tab:orange",
             "storage change": "tab:green"}
    colors = [group.get(n.split(":")[0],
                        "tab:blue" if v >= 0 else "tab:orange")
              for n, v in zip(names, values)]
    ax.barh(names, values, color=colors)
    ax.axvline(0, color="black", lw=0.8)
    ax.invert_yaxis()
    ax.set_xlabel("volume (m³)")
    ax.grid(axis="x", alpha=0.3)
    ax.set_title(title)
    return fig


def element_map(ds, mesh, rivers, name, time=None, cmap="viridis"):
    """A map of element variable `name` at the written time nearest `time`
    (minutes; default the last) on the triangles, with the river network
    drawn over it."""
    da = ds[name]
    dim = analysis.time_dim(da)
    k = -1 if time is None else int(np.argmin(np.abs(ds[dim].values - time)))
    v = da.isel({dim: k}).values
    x, y = mesh["node_x"].values, mesh["node_y"].values
    tri = mtri.Triangulation(x, y, mesh["face_nodes"].values)
    fig, ax = plt.subplots(figsize=(7, 7), layout="constrained")
    pc = ax.tripcolor(tri, facecolors=v, cmap=cmap, edgecolors="none")
    fig.colorbar(pc, ax=ax, shrink=0.8,
                 label=f"{da.attrs.get('long_name', name)} "
                       f"({da.attrs.get('units', '')})")
    if len(rivers):
        f, t = rivers["from_node"].values, rivers["to_node"].values
        segs = np.stack([np.column_stack([x[f], y[f]]),
                         np.column_stack([x[t], y[t]])], axis=1)
        ax.add_collection(LineCollection(segs, colors=RIVER_COLOR,
                                         linewidths=2, label="rivers"))
        ax.legend(loc="lower right")
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    when = ds[dim].values[k]
    label = da.attrs.get("long_name", name)
    title = f"{label[:1].upper()}{label[1:]}\nat {when:g} min"
    date = "date" if dim == "time" else f"date_{dim[5:]}"
    if date in ds.coords:
        title += f" ({str(ds[date].values[k])[:16].replace('T', ' ')})"
    ax.set_title(title)
    return fig
