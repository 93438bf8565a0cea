"""The report: its figures agree with the C++ zelm_report, and its page
renders in a headless browser with the hydrograph and the map."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import PYTHON_DIR
from zelm import analysis, plots, report
from zelm import results as res


def zelm_report_figures(exe, project):
    out = subprocess.run([str(exe), str(project)], capture_output=True,
                         text=True, check=True).stdout
    num = r"(-?[0-9.]+)"

    def find(pattern):
        return float(re.search(pattern, out).group(1))

    return {
        "area": find(r"catchment area " + num + " km2") * 1e6,
        "peak": find(r"peak discharge .*\(" + num + r" m3/day\)"),
        "peak_time": find(r"time of peak +" + num + " min"),
        "outlet_volume": find(r"volume +" + num + " m3"),
        "outlet_discharge": find(r"outlet discharge +" + num),
        "rain": find(r"\n  rain +" + num),
        "snow": find(r"\n  snow +" + num),
        "canopy_evaporation": find(r"canopy evaporation +" + num),
        "transpiration": find(r"transpiration +" + num),
        "ground_evaporation": find(r"evaporation from the ground +" + num),
    }


def test_summary_and_budget_agree_with_zelm_report(valley, build_dir):
    exe = build_dir / "tools" / "zelm_report"
    if not exe.is_file():
        pytest.skip(f"{exe} not found")
    cpp = zelm_report_figures(exe, valley)
    assert cpp["peak"] > 0 and cpp["rain"] > 0
    # The hydrograph, from the result files in both.
    py = analysis.summarize(valley, res.read_text_results(valley))
    for key in ("area", "peak", "peak_time", "outlet_volume"):
        # zelm_report prints three decimals (four of km2 for the area)
        tol = 5e2 if key == "area" else 5e-4 + 1e-9 * abs(cpp[key])
        assert py[key] == pytest.approx(cpp[key], abs=tol), key
    # The balance, from the model's budget file in both.
    rows, _, _ = report.budget_rows(res.read_budget(valley), py, {})
    table = {label: v for group, label, v in rows if group in ("in", "out")}
    for key, label in (("rain", "rain"), ("snow", "snow"),
                       ("canopy_evaporation", "canopy evaporation"),
                       ("transpiration", "transpiration"),
                       ("ground_evaporation", "evaporation from the ground"),
                       ("outlet_discharge", "discharge through outlet 8")):
        assert table[label] == pytest.approx(cpp[key], abs=5e-4), key


def test_report_writes_its_figures_and_a_self_contained_page(valley):
    proc = subprocess.run([sys.executable, "-m", "zelm", "report",
                           str(valley)], cwd=PYTHON_DIR, capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    page = proc.stdout.strip()
    assert page == str(valley) + ".report.html"
    for fig in ("hydrograph", "stores", "budget", "map", "cumulative",
                "duration"):
        png = f"{valley}.{fig}.png"
        assert open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n", fig
    text = open(page).read()
    # Nothing outside the page: every image is embedded.
    assert "src=\"http" not in text and "src=\"file" not in text
    assert text.count("data:image/png;base64,") == 6
    assert "Budget" in text and "peak discharge" in text


def test_report_refuses_a_missing_project(tmp_path, capsys):
    assert report.main([str(tmp_path / "nothing")]) == 1
    assert "nothing.mesh: cannot be read" in capsys.readouterr().err


def chromium_command(tmp_path):
    exe = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.path.exists(exe):
        pytest.skip("chromium is not installed: the page is not rendered")
    cmd = [exe, "--headless", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update",
           "--disable-sync", f"--user-data-dir={tmp_path / 'profile'}"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd


def test_page_renders_in_a_headless_browser(valley, tmp_path):
    cmd = chromium_command(tmp_path)
    page = report.make_report(valley)
    url = page.resolve().as_uri()
    dom = subprocess.run(cmd + ["--enable-logging=stderr", "--v=0",
                                "--dump-dom", url], capture_output=True,
                         text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    # The page's own messages reach the log as CONSOLE lines: none expected.
    assert ":CONSOLE" not in dom.stderr, dom.stderr[-2000:]
    for fig in ("hydrograph", "map"):
        assert re.search(f'<figure id="{fig}"><img [^>]*src="data:image/png',
                         dom.stdout), fig
    shot = tmp_path / "page.png"
    run = subprocess.run(cmd + [f"--screenshot={shot}",
                                "--window-size=1100,4200", "--hide-scrollbars",
                                url], capture_output=True, text=True,
                         timeout=180)
    assert run.returncode == 0 and shot.is_file(), run.stderr[-2000:]
    import matplotlib.image as mpimg
    rgb = (mpimg.imread(shot)[:, :, :3] * 255).round().astype(int)
    assert rgb.std() > 10, "the screenshot is blank"

    def has(hex_color, atol=12):
        color = [int(hex_color[k:k + 2], 16) for k in (1, 3, 5)]
        return np.any(np.all(np.abs(rgb - color) <= atol, axis=-1))

    # The hydrograph's line and the map's river network are drawn in their
    # own colours: both images were decoded and shown, not broken icons.
    assert has(plots.DISCHARGE_COLOR), "no hydrograph in the screenshot"
    assert has(plots.RIVER_COLOR), "no river network in the screenshot"


def test_report_of_a_run_with_its_results_elsewhere(valley, zelm_exe,
                                                    tmp_path):
    # Inputs where they are, results (NetCDF included) in another directory:
    # the report reads both and writes beside the results.
    out = tmp_path / "results"
    run = subprocess.run([str(zelm_exe), "--netcdf", f"--output-dir={out}",
                          str(valley)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-2000:]
    assert (out / "valley.nc").is_file() and (out / "valley.GW").is_file()
    proc = subprocess.run([sys.executable, "-m", "zelm", "report",
                           f"--output-dir={out}", str(valley)],
                          cwd=PYTHON_DIR, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(out / "valley.report.html")
    assert "results read from" in (out / "valley.report.html").read_text()


def test_report_leads_with_the_hydrology_and_maps_the_water_table(valley,
                                                                   capsys):
    from zelm import project as prj
    ds = res.read_results(valley)
    mesh = prj.read_mesh(valley)
    with_depth = report.with_water_table_depth(ds, mesh)
    depth = with_depth["water_table_depth"]
    thick = (mesh["face_zmax"] - mesh["face_zmin"]).values
    np.testing.assert_allclose(depth.values + ds["groundwater_height"].values,
                               np.broadcast_to(thick, depth.shape))
    # The map's title is what it shows, in words, at a date.
    fig = plots.element_map(with_depth, mesh, prj.read_rivers(valley, mesh),
                            "water_table_depth")
    title = fig.axes[0].get_title()
    assert title.startswith("Depth to the water table below the ground")
    assert "(2026-03-02 06:00)" in title
    page = report.make_report(valley).read_text()
    assert "Map of the depth to the water table" in page
    # Hydrology first, the solver's counters in a section of their own last.
    order = [page.index(s) for s in ("precipitation (mm)", "runoff ratio",
                                     "outlet volume (mm)", "date of peak",
                                     "elements", "<h2>Budget</h2>",
                                     "<h2>Solver</h2>", "solver: ")]
    assert order == sorted(order)
    # An unknown map lists the names it knows.
    assert report.main([str(valley), "--map", "ponding"]) == 1
    err = capsys.readouterr().err
    assert "--map: no element variable 'ponding'" in err
    for name in ("water_table_depth", "surface_water_depth", "recharge"):
        assert name in err


def test_observed_hydrograph_scores_and_the_figures_of_runoff(valley,
                                                              tmp_path):
    from zelm import project as prj
    ds = res.read_results(valley)
    rivers = prj.read_rivers(valley)
    q = analysis.outlet_discharge(ds, rivers)
    t = ds[analysis.time_dim(q)].values
    # An observation equal to the run scores perfectly; one twice as large
    # has a volume error of -50 % and a KGE of 1 - sqrt(0.25 + 0.25).
    for factor, nse, kge, vol in ((1.0, 1.0, 1.0, 0.0),
                                  (2.0, None, 1 - np.sqrt(0.5), -50.0)):
        obs = tmp_path / f"obs{factor}.txt"
        obs.write_text("minutes discharge\n" + "".join(
            f"{a} {b * factor}\n" for a, b in zip(t, q.values)))
        ot, oq = analysis.read_observed(obs)
        fit = analysis.goodness_of_fit(t, q.values, ot, oq)
        assert fit["pairs"] == len(t)
        assert fit["kge"] == pytest.approx(kge, abs=1e-9)
        assert fit["volume_error_pct"] == pytest.approx(vol, abs=1e-9)
        if nse is not None:
            assert fit["nse"] == pytest.approx(nse)
        else:
            assert fit["nse"] < 1
    page = report.make_report(valley, observed=obs).read_text()
    for words in ("Nash-Sutcliffe efficiency", "Kling-Gupta efficiency",
                  "volume error against the observed (%)</td><td>-50.00",
                  'id="cumulative"', 'id="duration"',
                  "water missing from negative stores"):
        assert words in page, words
    # The cumulative runoff reaches the outlet volume; precipitation is
    # what the land-surface steps delivered.
    summary = analysis.summarize(valley, ds)
    p = analysis.precipitation_per_interval(
        prj.precipitation(valley, prj.read_mesh(valley),
                          prj.read_control(valley)), t)
    rain, runoff = analysis.cumulative_depths(
        t, summary["start_time"], (p["rain"] + p["snow"]).values, q.values,
        summary["area"])
    assert runoff[-1] == pytest.approx(
        summary["outlet_volume"] / summary["area"] * 1000, rel=1e-9)
    assert rain[-1] == pytest.approx(
        (summary["rain"] + summary["snow"]) / summary["area"] * 1000,
        rel=1e-6)
    # The flow-duration curve falls from the peak.
    exceed, fdc = analysis.flow_duration(q.values)
    assert fdc[0] == q.values.max() and np.all(np.diff(fdc) <= 0)
    assert 0 < exceed[0] < exceed[-1] < 1
    # A file that is not a hydrograph is refused with one line.
    bad = tmp_path / "bad.txt"
    bad.write_text("0 1\n60 2\n30 3\n")
    with pytest.raises(Exception, match="line 3: observed hydrograph: "
                       "expected increasing times"):
        analysis.read_observed(bad)
