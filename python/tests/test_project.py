"""Readers of the project's input files, on known files."""

import numpy as np
import pytest

from conftest import REPO_DIR
from zelm import project as prj

TINY = REPO_DIR / "tests" / "data" / "driver" / "tiny"


def test_mesh_and_rivers_of_a_known_project():
    # Two triangles halving a 100 m square, one river along the diagonal
    # from node 3 to node 1 between them, draining out of the domain.
    mesh = prj.read_mesh(TINY)
    assert mesh.sizes == {"node": 4, "face": 2, "max_face_nodes": 3}
    np.testing.assert_array_equal(mesh["face_nodes"], [[0, 1, 2], [0, 2, 3]])
    np.testing.assert_array_equal(mesh["face_neighbours"],
                                  [[-1, 1, -1], [-1, -1, 0]])
    np.testing.assert_allclose(mesh["face_area"], [5000, 5000])
    np.testing.assert_allclose(mesh["face_x"], [200 / 3, 100 / 3])
    np.testing.assert_allclose(mesh["face_y"], [100 / 3, 200 / 3])
    np.testing.assert_allclose(mesh["face_zmax"], [11, 11])
    np.testing.assert_allclose(mesh["node_zmin"], [5, 6, 7, 6])

    riv = prj.read_rivers(TINY, mesh)
    assert len(riv) == 1
    r = riv.iloc[0]
    assert (r.from_node, r.to_node, r.down, r.outlet, r.left, r.right) == \
        (2, 0, -1, -3, 0, 1)
    assert r.length == pytest.approx(100 * np.sqrt(2))
    assert (r.x, r.y) == (50, 50)


def with_output_times(tmp_path, start, end, a, b):
    """The tiny project's run control with another start, end and output
    progression (its last five words)."""
    words = (TINY.parent / "tiny.para").read_text().split()
    words[-5:] = [str(start), str(end), "0", str(a), str(b)]
    project = tmp_path / "p"
    (tmp_path / "p.para").write_text(" ".join(words) + "\n")
    return project


@pytest.mark.parametrize("end, a, b, times", [
    (1440, 1, 60, np.arange(0, 1441, 60)),
    # a span not a whole number of intervals stretches the last one
    (1470, 1, 60, np.r_[np.arange(0, 1381, 60), 1470]),
    # a fractional span gives one more time, cut back to the end
    (100.5, 1, 10, np.r_[np.arange(0, 101, 10), 100.5]),
    # a growing progression starts with a * b; the time that overshoots the
    # end becomes the end and the last
    (75, 2, 10, [0, 20, 60, 75]),
    # a shrinking one stretches its last interval to the end
    (12, 0.5, 10, [0, 5, 12]),
])
def test_output_times_are_the_models(tmp_path, build_dir, end, a, b, times):
    project = with_output_times(tmp_path, 0, end, a, b)
    np.testing.assert_array_equal(prj.output_times(project), times)
    np.testing.assert_array_equal(prj.read_control(project)["times"], times)


def test_a_run_control_the_model_refuses_gives_its_message(tmp_path,
                                                          build_dir):
    # a first output time past the end: the model's own refusal
    project = with_output_times(tmp_path, 0, 10, 1, 60)
    with pytest.raises(prj.ProjectError, match=r"p\.para: b: expected an "
                       "output spacing"):
        prj.read_control(project)


def test_run_control_of_a_known_project():
    c = prj.read_control(TINY)
    assert c["gwD"] == 1 and c["et"] == [1, 1, 1] and c["rivFlx"] == [1] * 10
    assert c["etInt"] == 60 and c["ETStep"] == 60
    np.testing.assert_array_equal(c["times"], [0, 60, 120, 180, 240])


def test_series_are_interpolated_as_the_model_does():
    # stamps in days: linear between rows, held outside, and at a repeated
    # stamp (a step change) the later row holds.
    s = np.array([[0.0, 1.0], [1.0, 3.0], [1.0, 10.0], [2.0, 20.0]])
    minutes = np.array([-60, 0, 720, 1440, 2160, 2880, 5000])
    np.testing.assert_allclose(prj.interpolate(s, minutes),
                               [1, 1, 2, 3, 15, 20, 20])


def test_land_surface_steps_end_at_output_times():
    c = {"StartTime": 0.0, "ETStep": 25.0, "times": np.array([0, 30, 60])}
    starts, lengths = prj.land_surface_steps(c)
    np.testing.assert_array_equal(starts, [0, 25, 30, 55])
    np.testing.assert_array_equal(lengths, [25, 5, 25, 5])


def test_unreadable_files_name_the_file_and_the_item(tmp_path):
    (tmp_path / "p.mesh").write_text("2 4\n1 1 2 x 0 2 0\n")
    with pytest.raises(prj.ProjectError, match=r"p\.mesh: elements: expected"):
        prj.read_mesh(tmp_path / "p")
    with pytest.raises(prj.ProjectError, match=r"p\.riv: cannot be read"):
        prj.read_rivers(tmp_path / "p")
