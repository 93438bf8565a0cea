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


def budget_terms(budget, summary, store_change):
    """The terms of the budget table and chart (m3), with a note on where
    they come from: the model's budget file when the run wrote one (its
    cumulative totals), otherwise the result files."""
    if budget is not None and len(budget):
        last = budget.iloc[-1]
        cum = {c: float(last[c]) for c in budget.columns
               if c.lower().startswith("cum")}
        if cum:
            return cum, "cumulative totals of the run's budget file"
        totals = {c: float(budget[c].sum()) for c in budget.columns
                  if c.lower() not in ("time", "t", "minutes")}
        return totals, "sums over the lines of the run's budget file"
    terms = {"rain": summary.get("rain", 0.0),
             "snow": summary.get("snow", 0.0)}
    for k in ("canopy_evaporation", "transpiration", "ground_evaporation",
              "outlet_volume"):
        if k in summary:
            label = "outlet discharge" if k == "outlet_volume" else \
                k.replace("_", " ")
            terms[label] = -summary[k]
    for k, v in store_change.items():
        terms[f"from storage: {k}"] = -v
    return terms, ("From the result files: inflows positive, outflows "
                   "negative, water released by a store between the first and "
                   "the last written time positive; boundary fluxes are not "
                   "in the result files")


def make_report(project, map_variable=None, map_time=None, use_text=False,
                start_date=None):
    """Writes the figures and the page of a run; returns the page's path."""
    project = str(project)
    mesh = prj.read_mesh(project)
    rivers = prj.read_rivers(project, mesh)
    control = prj.read_control(project)
    if use_text:
        ds = res.read_text_results(project, start_date=start_date)
    else:
        ds = res.read_results(project, start_date=start_date)
    if start_date is not None and "start_date" not in ds.attrs:
        ds = res._add_dates(ds, start_date)
    summary = analysis.summarize(project, ds, mesh, rivers, control)
    stats = res.read_stats(project)
    budget = res.read_budget(project)
    poro = prj.porosity(project, mesh)
    area = summary["area"]
    base = pathlib.Path(project)
    name = base.name
    figures = []

    if "channel_discharge" in ds and len(rivers):
        dim = analysis.time_dim(ds["channel_discharge"])
        p = analysis.precipitation_per_interval(
            prj.precipitation(project, mesh, control), ds[dim].values)
        fig = plots.hydrograph(ds, rivers, p, area)
        figures.append(("hydrograph", "Outlet discharge with the catchment "
                        "precipitation hanging from the top",
                        _png(fig, base.with_name(name + ".hydrograph.png"))))

    s = analysis.storage(ds, mesh, poro)
    store_change = {}
    if len(s):
        store_change = {k: float((s[k].iloc[-1] - s[k].iloc[0]) / 1000 * area)
                        for k in s.columns}
        fig = plots.stores(ds, mesh, poro)
        figures.append(("stores", "Catchment-mean water in the stores",
                        _png(fig, base.with_name(name + ".stores.png"))))

    terms, origin = budget_terms(budget, summary, store_change)
    fig = plots.budget_bars(terms)
    figures.append(("budget", "Budget terms (m³): " + origin,
                    _png(fig, base.with_name(name + ".budget.png"))))

    element_vars = [v for v in ds.data_vars if "face" in ds[v].dims]
    if map_variable is None:
        map_variable = next((v for v in ("surface_water_depth",
                                         "groundwater_height")
                             if v in element_vars),
                            element_vars[0] if element_vars else None)
    if map_variable is not None:
        if map_variable not in ds:
            raise prj.ProjectError(f"no element variable '{map_variable}' in "
                                   "the results")
        fig = plots.element_map(ds, mesh, rivers, map_variable, map_time)
        figures.append(("map", f"Map of {map_variable} with the river network",
                        _png(fig, base.with_name(name + ".map.png"))))

    def mm(v):
        return v / area * 1000

    run_rows = [
        ("elements", summary["elements"]),
        ("river segments", summary["segments"]),
        ("catchment area (km²)", area / 1e6),
        ("run (model minutes)", f"{summary['start_time']:g} to "
                                f"{summary['end_time']:g}"),
        ("results read from", ds.attrs.get("source_files", "")),
    ]
    if "start_date" in ds.attrs:
        run_rows.append(("date of model time 0", ds.attrs["start_date"]))
    if "peak" in summary:
        run_rows += [
            ("outlet segments", " ".join(map(str, summary["outlets"]))),
            ("peak discharge (m³/s)", summary["peak"] / 86400),
            ("time of peak (model minutes)", summary["peak_time"]),
            ("outlet volume (m³)", summary["outlet_volume"]),
            ("outlet volume (mm)", mm(summary["outlet_volume"])),
        ]
    for k, v in (stats or {}).items():
        run_rows.append((f"solver: {k}", v))
    budget_rows = [(k, v, mm(v)) for k, v in terms.items()]

    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        f"<title>zelm report: {html.escape(name)}</title>",
        f"<style>{CSS}</style></head><body>",
        f"<h1>Run of project {html.escape(name)}</h1>",
        "<h2>Summary</h2>", _rows(run_rows),
        "<h2>Budget</h2>",
        f"<p>{html.escape(origin[0].upper() + origin[1:])}.</p>",
        _rows(budget_rows, ["term", "m³", "mm"]),
    ]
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
                    "the map (default: surface_water_depth)")
    ap.add_argument("--time", type=float, help="model minutes of the map "
                    "(default: the last written time)")
    ap.add_argument("--text", action="store_true", help="read the text "
                    "result files even when a NetCDF file exists")
    ap.add_argument("--start-date", help="calendar date of model time 0 "
                    "(YYYY-MM-DD[THH:MM])")
    args = ap.parse_args(argv)
    try:
        page = make_report(args.project, args.map_variable, args.time,
                           args.text, args.start_date)
    except (prj.ProjectError, OSError) as err:
        sys.stderr.write(f"zelm report: {err}\n")
        return 1
    print(page)
    return 0
