"""``python3 -m zelm report PROJECT``: the figures of a run as PNG files and
one self-contained HTML page (figures embedded, the budget table, the run's
summary) beside the results.

Files written, for PROJECT = DIR/NAME: DIR/NAME.hydrograph.png,
DIR/NAME.stores.png, DIR/NAME.budget.png, DIR/NAME.map.png and
DIR/NAME.report.html.  The path of the page is printed on standard output.
"""

import argparse
import base64
import html
import io
import pathlib
import sys

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from . import analysis, plots
from . import project as prj
from . import results as res

CSS = """
body { font-family: sans-serif; margin: 2em auto; max-width: 60em;
       color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { padding: 0.2em 0.8em; border-bottom: 1px solid #ddd; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 1em 0; } figure img { max-width: 100%; }
figcaption { color: #555; font-size: 0.9em; }
"""


def _png(fig, path):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=110)
    plt.close(fig)
    data = buf.getvalue()
    path.write_bytes(data)
    return base64.b64encode(data).decode("ascii")


def _rows(rows, header=None):
    out = ["<table>"]
    if header:
        out.append("<tr>" + "".join(f"<th>{html.escape(h)}</th>"
                                     for h in header) + "</tr>")
    for row in rows:
        cells = []
        for v in row:
            if isinstance(v, (float, np.floating)):
                cells.append(f'<td class="num">{v:,.3f}</td>')
            elif isinstance(v, (int, np.integer)):
                cells.append(f'<td class="num">{v:,d}</td>')
            else:
                cells.append(f"<td>{html.escape(str(v))}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


LABELS = {"rain": "rain", "snow": "snow", "head_bc_in": "prescribed heads",
          "surf_bc_in": "prescribed overland flux",
          "sub_bc_in": "prescribed groundwater flux",
          "canopy_evap": "canopy evaporation",
          "transpiration": "transpiration",
          "ground_evap": "evaporation from the ground",
          "head_bc_out": "prescribed heads",
          "surf_bc_out": "prescribed overland flux",
          "sub_bc_out": "prescribed groundwater flux",
          "surf_bc_short": "overland outflow not delivered",
          "sub_bc_short": "groundwater outflow not delivered",
          "d_surface": "surface water", "d_unsat": "unsaturated zone",
          "d_saturated": "groundwater", "d_channel": "river channels",
          "d_bed": "river beds", "d_snow": "snow",
          "d_interception": "interception",
          "coupler": "put in (taken out) by a coupler"}


def _budget_group(term):
    # Totals, and the integrator's share of the discrepancy: no flow of water.
    if term in ("inflow", "outflow", "d_storage", "discrepancy",
                "integration"):
        return None
    if term.startswith("d_"):
        return "storage change"
    if term.endswith("_short"):
        return "shortfall"
    if term == "coupler":
        return "coupler"
    if term.endswith("_in") or term in ("rain", "snow"):
        return "in"
    return "out"


def _label(term):
    if term.startswith("outlet"):
        seg, kind = term[6:].split("_", 1)
        return {"in": f"inflow through outlet {seg}",
                "out": f"discharge through outlet {seg}",
                "short": f"outlet {seg} discharge not delivered"}[kind]
    return LABELS.get(term, term.replace("_", " "))


def budget_rows(budget, summary, store_change):
    """Rows (group, term, m3) of the budget table and a note on where they
    come from: the cumulative columns of the run's budget file when it
    exists, otherwise what the result files give."""
    rows = []
    if budget is not None and len(budget):
        last = budget.iloc[-1]
        for col in budget.columns:
            if not (col.startswith("cum_") and col.endswith("_m3")):
                continue
            term = col[4:-3]
            group = _budget_group(term)
            if group is not None:
                rows.append((group, _label(term), float(last[col])))
        for term, label in (("inflow", "total inflow"),
                            ("outflow", "total outflow"),
                            ("d_storage", "total storage change"),
                            ("discrepancy", "discrepancy (in - out - change)")):
            rows.append(("total", label, float(last[f"cum_{term}_m3"])))
        if "deficit_m3" in last:
            # Water the run created: stores below -10 abstol at the end.
            rows.append(("total", "water missing from negative stores",
                         float(last["deficit_m3"])))
        pct = last.get("cum_discrepancy_pct", np.nan)
        return rows, pct, ("The model's own budget (<project>.budget), "
                           "integrated along the solution, totals of the run")
    rows.append(("in", "rain", summary.get("rain", 0.0)))
    rows.append(("in", "snow", summary.get("snow", 0.0)))
    for k, label in (("canopy_evaporation", "canopy evaporation"),
                     ("transpiration", "transpiration"),
                     ("ground_evaporation", "evaporation from the ground"),
                     ("outlet_volume", "outlet discharge")):
        if k in summary:
            rows.append(("out", label, summary[k]))
    for k, v in store_change.items():
        rows.append(("storage change", k, v))
    return rows, np.nan, ("From the result files (no budget file): boundary "
                          "fluxes are not among them, and the storage change "
                          "is that between the first and the last written "
                          "time")


def with_water_table_depth(ds, mesh):
    """The results with the depth of the water table below the ground
    surface ("water_table_depth", m) on every element, the map a
    hydrologist reads first, when the water table was written."""
    if "groundwater_height" not in ds:
        return ds
    gw = ds["groundwater_height"]
    thick = (mesh["face_zmax"] - mesh["face_zmin"]).values
    depth = thick[None, :] - gw.values
    return ds.assign(water_table_depth=(gw.dims, depth, {
        "units": "m", "long_name": "depth to the water table below the "
                                   "ground surface"}))


def make_report(project, map_variable=None, map_time=None, use_text=False,
                start_date=None, results=None, observed=None):
    """Writes the figures and the page of a run beside its results (prefix
    `results`, by default the project's); returns the page's path.
    observed: a file of an observed outlet hydrograph (lines of minutes and
    m3/day, as the ensemble reads it), scored and drawn with the run's."""
    project = str(project)
    results = project if results is None else str(results)
    mesh = prj.read_mesh(project)
    rivers = prj.read_rivers(project, mesh)
    control = prj.read_control(project)
    if use_text:
        ds = res.read_text_results(project, start_date=start_date,
                                   results=results)
    else:
        ds = res.read_results(project, start_date=start_date,
                              results=results)
    if start_date is not None and "start_date" not in ds.attrs:
        ds = res._add_dates(ds, start_date)
    summary = analysis.summarize(project, ds, mesh, rivers, control)
    stats = res.read_stats(results)
    budget = res.read_budget(results)
    poro = prj.porosity(project, mesh)
    area = summary["area"]
    base = pathlib.Path(results)
    name = base.name
    figures = []

    obs = analysis.read_observed(observed) if observed is not None else None
    fit = None
    if "channel_discharge" in ds and len(rivers):
        dim = analysis.time_dim(ds["channel_discharge"])
        p = analysis.precipitation_per_interval(
            prj.precipitation(project, mesh, control), ds[dim].values)
        fig = plots.hydrograph(ds, rivers, p, area, observed=obs)
        caption = ("Outlet discharge with the catchment precipitation "
                   "hanging from the top")
        q = analysis.outlet_discharge(ds, rivers).values
        if obs is not None:
            caption += ", and the observed discharge"
            fit = analysis.goodness_of_fit(ds[dim].values, q, *obs)
        figures.append(("hydrograph", caption,
                        _png(fig, base.with_name(name + ".hydrograph.png"))))
        rain_mm, runoff_mm = analysis.cumulative_depths(
            ds[dim].values, summary["start_time"],
            (p["rain"] + p["snow"]).values, q, area)
        fig = plots.cumulative(ds, dim, rain_mm, runoff_mm)
        figures.append(("cumulative", "Cumulative precipitation and outlet "
                        "runoff since the start (mm)",
                        _png(fig, base.with_name(name + ".cumulative.png"))))
        if obs is not None:
            inside = (obs[0] >= ds[dim].values[0]) & \
                (obs[0] <= ds[dim].values[-1])
            fdc_obs = obs[1][inside] if inside.sum() >= 2 else None
        else:
            fdc_obs = None
        fig = plots.flow_duration(q, fdc_obs)
        figures.append(("duration", "Flow-duration curve of the outlet "
                        "discharge at the written times",
                        _png(fig, base.with_name(name + ".duration.png"))))

    ds = with_water_table_depth(ds, mesh)
    element_vars = [v for v in ds.data_vars if "face" in ds[v].dims
                    and any(d.startswith("time") for d in ds[v].dims)]
    if map_variable is None:
        map_variable = next((v for v in ("water_table_depth",
                                         "surface_water_depth")
                             if v in element_vars),
                            element_vars[0] if element_vars else None)
    if map_variable is not None:
        if map_variable not in element_vars:
            raise prj.ProjectError(
                f"--map: no element variable '{map_variable}' in the "
                f"results; valid names: {', '.join(sorted(element_vars))}")
        fig = plots.element_map(ds, mesh, rivers, map_variable, map_time)
        label = ds[map_variable].attrs.get("long_name", map_variable)
        figures.append(("map", f"Map of the {label} with the river network",
                        _png(fig, base.with_name(name + ".map.png"))))

    s = analysis.storage(ds, mesh, poro)
    store_change = {}
    if len(s):
        store_change = {k: float((s[k].iloc[-1] - s[k].iloc[0]) / 1000 * area)
                        for k in s.columns}
        fig = plots.stores(ds, mesh, poro)
        figures.append(("stores", "Catchment-mean water in the stores",
                        _png(fig, base.with_name(name + ".stores.png"))))

    rows, discrepancy_pct, origin = budget_rows(budget, summary,
                                                store_change)
    bars = {}
    for group, label, v in rows:
        if group in ("in", "out", "storage change"):
            sign = -1 if group == "out" else 1
            bars[f"{group}: {label}"] = sign * v
    fig = plots.budget_bars(bars)
    figures.append(("budget", "Budget of the run (m³): inflow positive, "
                    "outflow negative, storage change positive where a "
                    "store gained water",
                    _png(fig, base.with_name(name + ".budget.png"))))

    def mm(v):
        return v / area * 1000

    # The hydrology first: what fell, what ran off, the peak and its date.
    run_rows = []
    precipitation = summary.get("rain", 0.0) + summary.get("snow", 0.0)
    if precipitation > 0:
        run_rows.append(("precipitation (mm)", mm(precipitation)))
    if "peak" in summary:
        if precipitation > 0:
            run_rows.append(("runoff ratio (outlet volume / precipitation)",
                             f"{summary['outlet_volume'] / precipitation:.3g}"))
        run_rows += [
            ("outlet volume (mm)", mm(summary["outlet_volume"])),
            ("outlet volume (m³)", summary["outlet_volume"]),
            ("peak discharge (m³/s)", summary["peak"] / 86400),
            ("time of peak (model minutes)", summary["peak_time"]),
        ]
        if "start_date" in ds.attrs:
            when = np.datetime64(pd.Timestamp(ds.attrs["start_date"])) + \
                np.timedelta64(int(round(summary["peak_time"] * 60)), "s")
            run_rows.append(("date of peak", str(when)[:16]))
    if fit is not None:
        run_rows += [
            ("Nash-Sutcliffe efficiency (observed)", f"{fit['nse']:.3f}"),
            ("Kling-Gupta efficiency (observed)", f"{fit['kge']:.3f}"),
            ("volume error against the observed (%)",
             f"{fit['volume_error_pct']:.2f}"),
            ("times compared with the observed", fit["pairs"]),
        ]
    if np.isfinite(discrepancy_pct):
        run_rows.append(("budget discrepancy (% of inflow)",
                         f"{discrepancy_pct:.3g}"))
    run_rows += [
        ("catchment area (km²)", area / 1e6),
        ("elements", summary["elements"]),
        ("river segments", summary["segments"]),
        ("run (model minutes)", f"{summary['start_time']:g} to "
                                f"{summary['end_time']:g}"),
        ("results read from", ds.attrs.get("source_files", "")),
    ]
    if "start_date" in ds.attrs:
        run_rows.append(("date of model time 0", ds.attrs["start_date"]))
    if "peak" in summary:
        run_rows.append(("outlet segments",
                         " ".join(map(str, summary["outlets"]))))
    # The solver's counters below the hydrology.
    solver_rows = [(f"solver: {k}", v) for k, v in (stats or {}).items()]
    table = [(group, label, v, mm(v)) for group, label, v in rows]

    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        f"<title>zelm report: {html.escape(name)}</title>",
        f"<style>{CSS}</style></head><body>",
        f"<h1>Run of project {html.escape(name)}</h1>",
        "<h2>Summary</h2>", _rows(run_rows),
        "<h2>Budget</h2>",
        f"<p>{html.escape(origin)}.</p>",
        _rows(table, ["", "term", "m³", "mm"]),
    ]
    if solver_rows:
        parts += ["<h2>Solver</h2>", _rows(solver_rows)]
    for key, caption, data in figures:
        parts.append(f'<figure id="{key}"><img alt="{html.escape(caption)}" '
                     f'src="data:image/png;base64,{data}">'
                     f"<figcaption>{html.escape(caption)}</figcaption>"
                     "</figure>")
    parts.append("</body></html>")
    page = base.with_name(name + ".report.html")
    page.write_text("\n".join(parts) + "\n")
    return page


def main(argv):
    ap = argparse.ArgumentParser(
        prog="python3 -m zelm report",
        description="Write the figures and the HTML page of a run of "
                    "PROJECT beside its results.")
    ap.add_argument("project", help="the project name zelm was given "
                    "(DIR/NAME)")
    ap.add_argument("--map", dest="map_variable", help="element variable of "
                    "the map (default: water_table_depth, the depth to the "
                    "water table)")
    ap.add_argument("--time", type=float, help="model minutes of the map "
                    "(default: the last written time)")
    ap.add_argument("--text", action="store_true", help="read the text "
                    "result files even when a NetCDF file exists")
    ap.add_argument("--start-date", help="calendar date of model time 0 "
                    "(YYYY-MM-DD[THH:MM])")
    ap.add_argument("--output-dir", help="the directory zelm wrote the "
                    "results to, when it was run with --output-dir")
    ap.add_argument("--observed", help="an observed outlet hydrograph: "
                    "lines of model minutes and discharge (m3/day)")
    args = ap.parse_args(argv)
    try:
        results = None
        if args.output_dir:
            results = pathlib.Path(args.output_dir) / \
                pathlib.Path(args.project).name
        page = make_report(args.project, args.map_variable, args.time,
                           args.text, args.start_date, results,
                           args.observed)
    except (prj.ProjectError, OSError) as err:
        sys.stderr.write(f"zelm report: {err}\n")
        return 1
    print(page)
    return 0
