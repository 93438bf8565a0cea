"""The model behind the Basic Model Interface, for Python couplers.

``ZelmBmi`` follows the method names and calling conventions of the BMI 2.0
Python interface: arrays are numpy arrays, ``get_value`` and the grid
functions fill the array handed in and return it, ``get_value_ptr`` returns a
view of the model's own memory (no copy) for the stores and land-surface
arrays.  Times are model minutes (``"min"``).  Variables live on grid 0 (the
triangular mesh, one value per element, location ``"face"``) or grid 1 (the
river network, one value per segment, location ``"edge"``, on nodes of its
own: the segments' end points, ``get_river_node_mesh_nodes`` gives the mesh
node of each).  ``get_grid_size`` is the number of nodes of a grid, as BMI
2.0 defines it; the faces and edges are counted by ``get_grid_face_count``
and ``get_grid_edge_count``.  Destination arrays must be of the type the
function fills (float64 values, C int indices): any other is refused, never
converted behind the coupler's back.
"""

import numpy as np

from . import _native


class ZelmBmi:
    """A zelm run driven through the Basic Model Interface."""

    def __init__(self):
        self._bmi = _native.load().Bmi()

    # Control ---------------------------------------------------------------
    def initialize(self, config_file):
        """Open the run named by a configuration file: the project name and
        any command-line options as words (``#`` starts a comment), the
        project relative to the file's directory."""
        self._bmi.initialize(str(config_file))

    def update(self):
        """Advance one time step of ``get_time_step()`` (to the next
        multiple of the land-surface step), with the outputs it reaches."""
        self._bmi.update()

    def update_until(self, time):
        """Advance until model time ``time`` (minutes), landing on it."""
        self._bmi.update_until(float(time))

    def finalize(self):
        """Write the run's statistics and release the model."""
        self._bmi.finalize()

    # Information -----------------------------------------------------------
    def get_component_name(self):
        return self._bmi.get_component_name()

    def get_input_item_count(self):
        return self._bmi.get_input_item_count()

    def get_output_item_count(self):
        return self._bmi.get_output_item_count()

    def get_input_var_names(self):
        return tuple(self._bmi.get_input_var_names())

    def get_output_var_names(self):
        return tuple(self._bmi.get_output_var_names())

    # Variables -------------------------------------------------------------
    def get_var_grid(self, name):
        return self._bmi.get_var_grid(name)

    def get_var_type(self, name):
        # numpy's name of the type, as Python couplers allocate with it.
        return "float64" if self._bmi.get_var_type(name) == "double" else \
            self._bmi.get_var_type(name)

    def get_var_units(self, name):
        return self._bmi.get_var_units(name)

    def get_var_itemsize(self, name):
        return self._bmi.get_var_itemsize(name)

    def get_var_nbytes(self, name):
        return self._bmi.get_var_nbytes(name)

    def get_var_location(self, name):
        return self._bmi.get_var_location(name)

    # Time ------------------------------------------------------------------
    def get_current_time(self):
        return self._bmi.get_current_time()

    def get_start_time(self):
        return self._bmi.get_start_time()

    def get_end_time(self):
        return self._bmi.get_end_time()

    def get_time_units(self):
        return self._bmi.get_time_units()

    def get_time_step(self):
        return self._bmi.get_time_step()

    # Values ----------------------------------------------------------------
    def _size(self, name):
        return self.get_var_nbytes(name) // self.get_var_itemsize(name)

    def get_value(self, name, dest):
        """Copy the values of ``name`` into ``dest`` and return it."""
        return _filled(dest, self._size(name), np.float64,
                       lambda a: self._bmi.get_value(name, a))

    def get_value_ptr(self, name):
        """A view of the model's array for ``name``, written by the model as
        it runs.  The river fluxes and the forcing are columns of wider
        tables or per-element series: they have no such array (ValueError;
        ``get_value`` copies them)."""
        view = self._bmi.get_value_ptr(name)
        if view is None:
            raise ValueError(f"{name}: no array of its own; use get_value")
        return view

    def get_value_at_indices(self, name, dest, inds):
        inds = np.ascontiguousarray(inds, dtype=np.intc)
        return _filled(dest, inds.size, np.float64,
                       lambda a: self._bmi.get_value_at_indices(name, a, inds))

    def set_value(self, name, src):
        """Set every value of ``name``.  Setting a store restarts the
        integrator from the new state; setting a forcing holds the values
        given until they are set again."""
        self._bmi.set_value(name, np.ascontiguousarray(src, dtype=np.float64))

    def set_value_at_indices(self, name, inds, src):
        self._bmi.set_value_at_indices(
            name, np.ascontiguousarray(inds, dtype=np.intc),
            np.ascontiguousarray(src, dtype=np.float64))

    # Grids -----------------------------------------------------------------
    def get_grid_rank(self, grid):
        return self._bmi.get_grid_rank(grid)

    def get_grid_size(self, grid):
        return self._bmi.get_grid_size(grid)

    def get_grid_type(self, grid):
        return self._bmi.get_grid_type(grid)

    def get_grid_shape(self, grid, shape):
        raise NotImplementedError("an unstructured grid has no shape")

    def get_grid_spacing(self, grid, spacing):
        raise NotImplementedError("an unstructured grid has no spacing")

    def get_grid_origin(self, grid, origin):
        raise NotImplementedError("an unstructured grid has no origin")

    def get_grid_node_count(self, grid):
        return self._bmi.get_grid_node_count(grid)

    def get_grid_edge_count(self, grid):
        return self._bmi.get_grid_edge_count(grid)

    def get_river_node_mesh_nodes(self):
        """The mesh node (0-based) of each node of the river network."""
        return np.asarray(self._bmi.get_river_node_mesh_nodes(), dtype=np.intc)

    def get_grid_face_count(self, grid):
        return self._bmi.get_grid_face_count(grid)

    def get_grid_x(self, grid, x):
        return _filled(x, self.get_grid_node_count(grid), np.float64,
                       lambda a: self._bmi.get_grid_x(grid, a))

    def get_grid_y(self, grid, y):
        return _filled(y, self.get_grid_node_count(grid), np.float64,
                       lambda a: self._bmi.get_grid_y(grid, a))

    def get_grid_z(self, grid, z):
        return _filled(z, self.get_grid_node_count(grid), np.float64,
                       lambda a: self._bmi.get_grid_z(grid, a))

    def get_grid_edge_nodes(self, grid, edge_nodes):
        return _filled(edge_nodes, 2 * self.get_grid_edge_count(grid),
                       np.intc,
                       lambda a: self._bmi.get_grid_edge_nodes(grid, a))

    def get_grid_face_edges(self, grid, face_edges):
        return _filled(face_edges, 3 * self.get_grid_face_count(grid),
                       np.intc,
                       lambda a: self._bmi.get_grid_face_edges(grid, a))

    def get_grid_face_nodes(self, grid, face_nodes):
        return _filled(face_nodes, 3 * self.get_grid_face_count(grid),
                       np.intc,
                       lambda a: self._bmi.get_grid_face_nodes(grid, a))

    def get_grid_nodes_per_face(self, grid, nodes_per_face):
        return _filled(nodes_per_face, self.get_grid_face_count(grid),
                       np.intc,
                       lambda a: self._bmi.get_grid_nodes_per_face(grid, a))


def _filled(dest, n, dtype, fill):
    """Fills ``dest`` (a numpy array of at least n items) through a buffer
    of the model's type, writing in place when its type already matches."""
    if not isinstance(dest, np.ndarray) or dest.size < n:
        raise ValueError(f"expected a numpy array of {n} values")
    if dest.dtype != dtype:
        # A float32 array would silently lose digits of the model's values.
        raise TypeError(f"expected a destination array of "
                        f"{np.dtype(dtype).name}, found {dest.dtype.name}")
    flat = dest.reshape(-1)
    if dest.dtype == dtype and dest.flags.c_contiguous:
        fill(flat)
    else:
        buf = np.empty(flat.size, dtype=dtype)
        fill(buf)
        flat[:] = buf
    return dest
