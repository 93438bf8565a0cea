"""The model's Basic Model Interface from Python, and zelm.Model."""

import filecmp
import pathlib
import subprocess
import sys

import numpy as np
import pytest

EXTENSIONS = [".GW", ".surf", ".et0", ".et1", ".et2", ".is", ".snow"] + [
    f".rivFlx{k}" for k in range(11)] + [
    ".stage", ".unsat", ".Rech", ".rbed", ".infil"]


@pytest.fixture(scope="module")
def native(build_dir):
    from zelm import _native
    try:
        return _native.load()
    except ImportError as err:
        pytest.skip(str(err))


@pytest.fixture
def valley(tmp_path, build_dir, native):
    """A small generated valley over half a day, and a way to copy it."""
    gen = build_dir / "tools" / "zelm_gen"
    if not gen.is_file():
        pytest.skip(f"{gen} not found")

    def make(name):
        d = tmp_path / name
        d.mkdir()
        # Hourly output times: one land-surface step per update.
        subprocess.run([str(gen), "--elements", "60", "--days", "0.5",
                        "--output-spacing", "60", str(d / "valley")],
                       check=True,
                       stdout=subprocess.DEVNULL)
        (d / "zelm.cfg").write_text("valley\n")
        return d
    return make


def test_conformance(valley):
    from zelm import ZelmBmi
    d = valley("a")
    bmi = ZelmBmi()
    bmi.initialize(d / "zelm.cfg")
    assert bmi.get_component_name() == "zelm"
    assert bmi.get_time_units() == "min"
    assert (bmi.get_start_time(), bmi.get_end_time()) == (0.0, 720.0)
    names = set(bmi.get_input_var_names()) | set(bmi.get_output_var_names())
    assert len(bmi.get_input_var_names()) == bmi.get_input_item_count()
    assert len(bmi.get_output_var_names()) == bmi.get_output_item_count()
    for name in names:
        grid = bmi.get_var_grid(name)
        # BMI 2.0: the grid's size is its node count; a variable has one
        # value per face (mesh) or edge (river network).
        assert bmi.get_grid_size(grid) == bmi.get_grid_node_count(grid)
        n = bmi.get_grid_face_count(0) if grid == 0 else \
            bmi.get_grid_edge_count(1)
        assert bmi.get_var_nbytes(name) == n * bmi.get_var_itemsize(name)
        assert bmi.get_var_type(name) == "float64"
        assert bmi.get_var_location(name) == ("face" if grid == 0 else "edge")
        assert bmi.get_var_units(name)
        assert np.isfinite(bmi.get_value(name, np.empty(n))).all()

    # The grid against the mesh file: node positions, surfaces, triangles.
    mesh = (d / "valley.mesh").read_text().split()
    ne, nn = int(mesh[0]), int(mesh[1])
    rows = np.array(mesh[2:2 + 7 * ne], dtype=float).reshape(ne, 7)
    nodes = np.array(mesh[2 + 7 * ne:2 + 7 * ne + 5 * nn],
                     dtype=float).reshape(nn, 5)
    assert bmi.get_grid_face_count(0) == ne
    assert bmi.get_grid_node_count(0) == nn
    x = bmi.get_grid_x(0, np.empty(nn))
    z = bmi.get_grid_z(0, np.empty(nn))
    np.testing.assert_array_equal(x, nodes[:, 1])
    np.testing.assert_array_equal(z, nodes[:, 4])
    faces = bmi.get_grid_face_nodes(0, np.empty(3 * ne, dtype=np.intc))
    np.testing.assert_array_equal(faces.reshape(ne, 3) + 1, rows[:, 1:4])
    assert (bmi.get_grid_nodes_per_face(0, np.empty(ne, dtype=np.intc))
            == 3).all()
    edges = bmi.get_grid_edge_count(0)
    assert nn - edges + ne == 1
    with pytest.raises(NotImplementedError):
        bmi.get_grid_shape(0, np.empty(2, dtype=np.intc))

    # A view of the model's memory follows the run without a copy.
    depth = bmi.get_value_ptr("land_surface_water__depth")
    assert depth.shape == (ne,)
    bmi.update_until(125.5)
    assert bmi.get_current_time() == 125.5
    np.testing.assert_array_equal(
        depth, bmi.get_value("land_surface_water__depth", np.empty(ne)))
    with pytest.raises(ValueError):
        bmi.get_value_ptr("channel_water__volume_outflow_rate")
    some = bmi.get_value_at_indices("land_surface_water__depth",
                                    np.empty(2), [0, ne - 1])
    np.testing.assert_array_equal(some, depth[[0, ne - 1]])
    bmi.set_value_at_indices("land_surface_water__depth", [1], [0.25])
    assert depth[1] == 0.25
    with pytest.raises(Exception):
        bmi.get_var_grid("no_such_variable")
    bmi.finalize()


def test_step_by_step_gives_the_command_lines_results(valley, zelm_exe):
    from zelm import ZelmBmi
    cli, coupled = valley("cli"), valley("coupled")
    subprocess.run([str(zelm_exe), "valley"], cwd=cli, check=True,
                   stdout=subprocess.DEVNULL)
    bmi = ZelmBmi()
    bmi.initialize(coupled / "zelm.cfg")
    while bmi.get_current_time() < bmi.get_end_time():
        bmi.update()
    bmi.finalize()
    for ext in EXTENSIONS:
        assert filecmp.cmp(cli / ("valley" + ext), coupled / ("valley" + ext),
                           shallow=False), ext


def test_model_runs_and_changes_its_stores(valley):
    import zelm

    def soil_water_after(flood, d):
        with zelm.Model(d / "valley") as m:
            m.run_until(120)
            assert m.time == 120
            if flood:
                m.set("surface", m.get("surface") + 0.1)
                np.testing.assert_array_equal(m.surface, m.get("surface"))
            m.step()
            assert m.time == 180
            held = (m.get("unsat") + m.get("groundwater")).sum()
            m.run()
        assert (d / "valley.stats").is_file()
        assert (d / "valley.surf").read_text().count("\n") == 12
        return held

    # The run's results as a Dataset with times and units.
    with zelm.Model(valley("r") / "valley") as m:
        m.run()
        ds = m.results()
    assert ds.sizes and any(ds[v].attrs.get("units") for v in ds.data_vars)

    # Ponded water put on every element soaks into the soil.
    assert soil_water_after(True, valley("f")) > soil_water_after(
        False, valley("n"))


def test_bad_project_is_a_runtime_error(tmp_path, native):
    import zelm
    with pytest.raises(RuntimeError, match="Fatal Error"):
        (tmp_path / "broken.riv").write_text("not a river network\n")
        zelm.Model(tmp_path / "broken")


def test_calibration_file_by_name(tmp_path):
    from zelm.calib import ORDER, read_calib, write_calib
    path = tmp_path / "v.calib"
    write_calib(path, KsatH=1.5, rivRough=0.8)
    values = read_calib(path)
    assert list(values) == list(ORDER) and len(ORDER) == 27
    assert values["KsatH"] == 1.5 and values["rivRough"] == 0.8
    assert values["Et2"] == 1.0
    # Positions as the model reads them: KsatH first, rivRough 22nd.
    tokens = path.read_text().split()
    assert float(tokens[0]) == 1.5 and float(tokens[21]) == 0.8
    with pytest.raises(ValueError, match="no calibration multiplier"):
        write_calib(path, Ksat=2)


def test_calibration_example_runs(tmp_path, zelm_exe):
    import importlib.util
    script = (pathlib.Path(__file__).resolve().parents[2] / "examples" /
              "calibration" / "calibrate.py")
    loader = importlib.util.spec_from_file_location("calibrate", script)
    calibrate = importlib.util.module_from_spec(loader)
    # The worker processes find the objective's class by its module name.
    sys.modules["calibrate"] = calibrate
    loader.loader.exec_module(calibrate)
    result = calibrate.main(["--days", "0.1", "--generations", "1",
                             "--workers", "2", "--zelm", str(zelm_exe),
                             "--work", str(tmp_path)])
    assert result.x.shape == (3,)
    assert 1 - result.fun > 0.5


def test_grids_time_steps_and_destinations_as_couplers_expect(valley):
    from zelm import ZelmBmi
    d = valley("g")
    bmi = ZelmBmi()
    bmi.initialize(d / "zelm.cfg")
    # The river network on nodes of its own, each a mesh node.
    nodes = bmi.get_grid_node_count(1)
    segments = bmi.get_grid_edge_count(1)
    assert bmi.get_grid_size(1) == nodes <= segments + 1
    assert nodes < bmi.get_grid_node_count(0)
    mesh_node = bmi.get_river_node_mesh_nodes()
    x0 = bmi.get_grid_x(0, np.empty(bmi.get_grid_node_count(0)))
    np.testing.assert_array_equal(bmi.get_grid_x(1, np.empty(nodes)),
                                  x0[mesh_node])
    ends = bmi.get_grid_edge_nodes(1, np.empty(2 * segments, dtype=np.intc))
    assert ends.max() < nodes
    # update() advances the step get_time_step() reports.
    for _ in range(3):
        before = bmi.get_current_time()
        bmi.update()
        assert bmi.get_current_time() - before == bmi.get_time_step()
    with pytest.raises(Exception, match="before the current model time"):
        bmi.update_until(bmi.get_current_time() - 30)
    # A destination of another type is refused, not converted.
    ne = bmi.get_grid_face_count(0)
    with pytest.raises(TypeError, match="float64"):
        bmi.get_value("land_surface_water__depth", np.empty(ne, np.float32))
    # The extension itself refuses it too: a converted copy would be
    # filled and the caller's array left as it was.
    with pytest.raises(TypeError):
        bmi._bmi.get_value("land_surface_water__depth",
                           np.zeros(ne, np.float32))
    with pytest.raises(TypeError):
        bmi._bmi.get_grid_x(0, np.zeros(bmi.get_grid_node_count(0), np.float32))
    # The standard name of the precipitation.
    assert "atmosphere_water__precipitation_leq-volume_flux" in \
        bmi.get_input_var_names()
    bmi.finalize()


def test_views_stay_valid_after_finalize(valley):
    """A view of the model's memory outlives finalize and the model: it
    holds the final values, writes into it touch no model, and the model
    initializes again, round after round."""
    from zelm import ZelmBmi
    d = valley("views")
    bmi = ZelmBmi()
    views = []
    for _ in range(6):
        bmi.initialize(d / "zelm.cfg")
        bmi.update()
        p = bmi.get_value_ptr("land_surface_water__depth")
        snow = bmi.get_value_ptr("snowpack__liquid-equivalent_depth")
        final = bmi.get_value("land_surface_water__depth", np.empty(p.size))
        bmi.finalize()
        np.testing.assert_array_equal(p, final)
        assert np.isfinite(snow).all()
        p[:] = 7e300
        snow[:] = 7e300
        views.append(p)
    bmi.initialize(d / "zelm.cfg")
    assert np.all(bmi.get_value("land_surface_water__depth",
                                np.empty(views[0].size)) < 1)
    bmi.finalize()
    del bmi
    assert (views[0] == 7e300).all()


def test_set_value_refuses_values_without_meaning_and_wrong_lengths(valley):
    from zelm import ZelmBmi
    d = valley("setv")
    bmi = ZelmBmi()
    bmi.initialize(d / "zelm.cfg")
    n = bmi.get_grid_face_count(0)
    name = "land_surface_water__depth"
    before = bmi.get_value(name, np.empty(n)).copy()
    cases = [
        (name, np.full(n, -0.1), "expected a store of 0 or more"),
        ("canopy_water__depth", np.full(n, -1.0), "expected a store of 0"),
        ("groundwater__hydraulic_head", np.full(n, -1e4),
         "below the aquifer bottom"),
        (name, np.full(n, 1e308), "expected a store of at most 10000 m"),
        ("groundwater_table__height_above_aquifer_bottom", np.full(n, 1e3),
         "expected a water table at most twice the element's aquifer"),
        # Forcing held to the ranges of the forcing file.
        ("atmosphere_water__precipitation_leq-volume_flux", np.full(n, 1e3),
         "expected a precipitation rate in m/day at most 100, found 1000"),
        ("land_surface_air__temperature", np.full(n, 1e5),
         "expected an air temperature in °C from -100 to 70, found 100000"),
        ("land_surface_air__relative_humidity", np.full(n, 1.5),
         "expected a relative humidity from 0 to 1, found 1.5"),
        ("land_surface_wind__speed", np.full(n, -1.0),
         "expected a wind speed in m/day of 0 or more, found -1"),
        (name, np.zeros(n + 1), f"expected {n} values, found {n + 1}"),
        (name, np.zeros(n - 1), f"expected {n} values, found {n - 1}"),
    ]
    for var, values, says in cases:
        with pytest.raises(ValueError, match=says):
            bmi.set_value(var, values)
    with pytest.raises(ValueError, match="expected a store of 0 or more"):
        bmi.set_value_at_indices(name, [0], [-1.0])
    np.testing.assert_array_equal(bmi.get_value(name, np.empty(n)), before)
    bmi.finalize()


@pytest.mark.parametrize("option", ["--help", "--version", "--check",
                                    "--ensemble=m.txt"])
def test_options_without_meaning_in_a_configuration_file_are_refused(
        valley, option):
    from zelm import ZelmBmi
    d = valley("cfg")
    (d / "zelm.cfg").write_text(f"valley {option}\n")
    with pytest.raises(ValueError, match=option.split("=")[0] +
                       ": expected the options of one run"):
        ZelmBmi().initialize(d / "zelm.cfg")


def test_output_directory_is_relative_to_the_configuration_file(
        valley, tmp_path, monkeypatch):
    from zelm import ZelmBmi
    d = valley("outdir")
    (d / "zelm.cfg").write_text("valley --output-dir=results\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    bmi = ZelmBmi()
    bmi.initialize(d / "zelm.cfg")
    bmi.update()
    bmi.finalize()
    assert (d / "results" / "valley.GW").is_file()
    assert not (elsewhere / "results").exists()
