"""Readers of a project's input files: the mesh, the river network, the run
control with its output times, the calibration, the soil classes, the
element attributes and the precipitation and temperature series.

A project is named as zelm is given it: ``PATH/NAME`` stands for the files
``PATH/NAME.mesh``, ``PATH/NAME.riv`` and so on.  Files are plain text,
numbers and words separated by white space; line breaks carry no meaning.
"""

import pathlib
import subprocess

import numpy as np
import pandas as pd
import xarray as xr

from . import _native


class ProjectError(ValueError):
    """A project file that cannot be read as the model reads it."""


def project_path(project, ext):
    return pathlib.Path(str(project) + ext)


class Tokens:
    """The blank-separated words of a project file, read in order."""

    def __init__(self, project, ext):
        self.path = project_path(project, ext)
        try:
            self.words = self.path.read_text().split()
        except OSError as err:
            raise ProjectError(f"{self.path}: cannot be read ({err.strerror})")
        self.pos = 0

    def word(self, item):
        if self.pos >= len(self.words):
            raise ProjectError(f"{self.path}: {item}: expected a value, found "
                               "the end of the file")
        self.pos += 1
        return self.words[self.pos - 1]

    def int(self, item):
        w = self.word(item)
        try:
            return int(w)
        except ValueError:
            raise ProjectError(f"{self.path}: {item}: expected an integer, "
                               f"found '{w}'") from None

    def real(self, item):
        w = self.word(item)
        try:
            return float(w)
        except ValueError:
            raise ProjectError(f"{self.path}: {item}: expected a number, "
                               f"found '{w}'") from None

    def block(self, rows, cols, item, dtype=float):
        """rows x cols numbers as one array."""
        n = rows * cols
        if self.pos + n > len(self.words):
            raise ProjectError(f"{self.path}: {item}: expected {n} values, "
                               f"found {len(self.words) - self.pos}")
        try:
            a = np.array(self.words[self.pos:self.pos + n], dtype=float)
        except ValueError:
            raise ProjectError(f"{self.path}: {item}: expected numbers") \
                from None
        self.pos += n
        a = a.reshape(rows, cols)
        return a.astype(dtype) if dtype is not float else a


def read_mesh(project):
    """The mesh as an xarray Dataset with the variable names of the NetCDF
    result file: node_x, node_y, node_zmin, node_zmax on "node"; face_nodes
    and face_neighbours (0-based, -1 on the boundary) on ("face",
    "max_face_nodes"); face_x, face_y (centroids), face_area, face_zmin and
    face_zmax (means of the nodes) on "face"."""
    t = Tokens(project, ".mesh")
    ne = t.int("number of elements")
    nn = t.int("number of nodes")
    ele = t.block(ne, 7, "elements", dtype=np.int64)
    nodes = t.block(nn, 5, "nodes")
    fn = ele[:, 1:4] - 1
    nb = ele[:, 4:7]
    nb = np.where(nb >= 1, nb - 1, -1)
    if fn.size and (fn.min() < 0 or fn.max() >= nn):
        raise ProjectError(f"{t.path}: element vertices: expected node "
                           f"numbers from 1 to {nn}")
    x, y = nodes[:, 1], nodes[:, 2]
    x0, x1, x2 = x[fn[:, 0]], x[fn[:, 1]], x[fn[:, 2]]
    y0, y1, y2 = y[fn[:, 0]], y[fn[:, 1]], y[fn[:, 2]]
    # The model's own form of the signed area: counter-clockwise is positive.
    area = 0.5 * ((y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0))
    ds = xr.Dataset(
        {
            "node_x": ("node", x, {"units": "m"}),
            "node_y": ("node", y, {"units": "m"}),
            "node_zmin": ("node", nodes[:, 3],
                          {"units": "m", "long_name": "aquifer bottom"}),
            "node_zmax": ("node", nodes[:, 4],
                          {"units": "m", "long_name": "ground surface"}),
            "face_nodes": (("face", "max_face_nodes"), fn.astype(np.int32)),
            "face_neighbours": (("face", "max_face_nodes"),
                                nb.astype(np.int32)),
            "face_x": ("face", (x0 + x1 + x2) / 3, {"units": "m"}),
            "face_y": ("face", (y0 + y1 + y2) / 3, {"units": "m"}),
            "face_area": ("face", area, {"units": "m2"}),
            "face_zmin": ("face", nodes[:, 3][fn].mean(axis=1), {"units": "m"}),
            "face_zmax": ("face", nodes[:, 4][fn].mean(axis=1), {"units": "m"}),
        })
    return ds


RIVER_FIELDS = ["index", "from_node", "to_node", "down", "left", "right",
                "shape", "material", "ic", "bc", "reservoir"]


def read_rivers(project, mesh=None):
    """The river segments as a pandas DataFrame, one row per segment in
    file order: from_node, to_node, left, right 0-based (-1 for none),
    down the downstream segment 0-based or -1 for an outlet, outlet the
    outlet code as read (0 or negative; 1 where the segment drains into
    another), shape, material, ic, bc, reservoir as read; with a mesh also x,
    y (midpoint) and length."""
    t = Tokens(project, ".riv")
    nr = t.int("number of river segments")
    seg = t.block(nr, 11, "segments", dtype=np.int64)
    df = pd.DataFrame(seg, columns=RIVER_FIELDS)
    df["outlet"] = np.where(df["down"] >= 1, 1, df["down"])
    df["down"] = np.where(df["down"] >= 1, df["down"] - 1, -1)
    for col in ("from_node", "to_node", "left", "right"):
        df[col] = np.where(df[col] >= 1, df[col] - 1, -1)
    df.index.name = "segment"
    if mesh is not None and nr:
        x, y = mesh["node_x"].values, mesh["node_y"].values
        f, d = df["from_node"].values, df["to_node"].values
        df["x"] = (x[f] + x[d]) / 2
        df["y"] = (y[f] + y[d]) / 2
        df["length"] = np.hypot(x[f] - x[d], y[f] - y[d])
    return df


def output_times(project):
    """The output times of a run (minutes, entry 0 the start of the run) as
    the model takes them from the project's run control (PROJECT.para).
    They come from the model itself (its program zelm_tables), so that the
    package never restates the model's rule; a run control the model refuses
    raises ProjectError with the model's message."""
    exe = _native.tool("zelm_tables")
    done = subprocess.run([str(exe), "--output-times", str(project)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        message = done.stdout.strip() or done.stderr.strip()
        raise ProjectError(message.removeprefix("Fatal Error: "))
    return np.array([float(t) for t in done.stdout.split()])


def read_control(project):
    """The run control (.para) as a dict with the model's field names, and
    "times", the output times (minutes, entry 0 the start of the run)."""
    t = Tokens(project, ".para")
    c = {}
    for k in ("Verbose", "Debug", "init_type", "gwD", "surfD", "snowD",
              "rivStg", "Rech", "IsD", "usD"):
        c[k] = t.int(k)
    c["et"] = [t.int(f"et {k}") for k in range(3)]
    c["rivFlx"] = [t.int(f"rivFlx {k}") for k in range(10)]
    for k in ("gwDInt", "surfDInt", "snowDInt", "rivStgInt", "RechInt",
              "IsDInt", "usDInt", "etInt", "rivFlxInt", "UnsatMode",
              "SurfMode", "RivMode", "Solver"):
        c[k] = t.int(k)
    if c["Solver"] == 2:
        c["GSType"], c["MaxK"], c["delt"] = (t.int("GSType"), t.int("MaxK"),
                                             t.real("delt"))
    for k in ("abstol", "reltol", "InitStep", "MaxStep", "ETStep",
              "StartTime", "EndTime"):
        c[k] = t.real(k)
    c["outtype"] = t.int("outtype")
    if c["outtype"] != 0:
        raise ProjectError(f"{t.path}: outtype: expected 0, found "
                           f"{c['outtype']}")
    c["a"], c["b"] = t.real("a"), t.real("b")
    c["times"] = output_times(project)
    return c


CALIB_FIELDS = ["KsatH", "KsatV", "infKsatV", "macKsatH", "macKsatV", "infD",
                "RzD", "macD", "Porosity", "Alpha", "Beta", "vAreaF",
                "hAreaF", "VegFrac", "Albedo", "Rough", "Prep", "Temp", "Et0",
                "Et1", "Et2", "rivRough", "rivKsatH", "rivKsatV",
                "rivbedThick", "rivDepth", "rivShapeCoeff"]


def read_calibration(project):
    """The calibration multipliers (.calib) by name."""
    t = Tokens(project, ".calib")
    return {k: t.real(k) for k in CALIB_FIELDS}


ATT_FIELDS = ["index", "soil", "geol", "lc", "is0", "snow0", "surf0",
              "unsat0", "sat0", "prep", "temp", "humidity", "wind", "rn", "g",
              "pressure", "source", "meltf", "bc0", "bc1", "bc2", "macropore"]


def read_attributes(project, num_elements):
    """The element attributes (.att) as a DataFrame, one row per element:
    class and series numbers as read (1-based), initial storages."""
    t = Tokens(project, ".att")
    a = t.block(num_elements, len(ATT_FIELDS), "element attributes")
    df = pd.DataFrame(a, columns=ATT_FIELDS)
    for col in ATT_FIELDS:
        if col not in ("is0", "snow0", "surf0", "unsat0", "sat0"):
            df[col] = df[col].astype(np.int64)
    df.index.name = "element"
    return df


def read_soils(project):
    """The soil classes (.soil) as a DataFrame in file order."""
    t = Tokens(project, ".soil")
    n = t.int("number of soil classes")
    cols = ["index", "KsatV", "ThetaS", "ThetaR", "infD", "Alpha", "Beta",
            "hAreaF", "macKsatV"]
    return pd.DataFrame(t.block(n, len(cols), "soil classes"), columns=cols)


def _series_table(t, group, count, extra=False):
    out = []
    for k in range(count):
        t.word(f"{group} {k + 1}, name")
        t.int(f"{group} {k + 1}, number")
        n = t.int(f"{group} {k + 1}, length")
        if extra:
            t.real(f"{group} {k + 1}, extra value")
        out.append(t.block(n, 2, f"{group} {k + 1}"))
    return out


def read_weather(project):
    """The precipitation and temperature series of the forcing file (.forc):
    two lists of arrays, one row per stamp (days from model time 0, value),
    values as written (precipitation in m/day, temperature in deg C)."""
    t = Tokens(project, ".forc")
    counts = [t.int(f"count {k + 1}") for k in range(10)]
    prep = _series_table(t, "precipitation series", counts[0])
    temp = _series_table(t, "temperature series", counts[1])
    return prep, temp


def interpolate(series, minutes):
    """A series at model times (minutes) as the model interpolates it:
    linear between stamps, held beyond the first and the last, and where two
    rows share a stamp the later one holds."""
    d = np.asarray(minutes, dtype=float) / 1440.0
    stamps, values = series[:, 0], series[:, 1]
    n = len(stamps)
    i = np.searchsorted(stamps, d, side="left")
    out = np.empty_like(d)
    first, last = i == 0, i == n
    out[first] = values[0]
    out[last] = values[n - 1]
    mid = ~(first | last)
    im = i[mid]
    t0, t1 = stamps[im - 1], stamps[im]
    same = t1 == t0
    dm = d[mid]
    with np.errstate(invalid="ignore", divide="ignore"):
        lin = ((t1 - dm) * values[im - 1] + (dm - t0) * values[im]) / (t1 - t0)
    out[mid] = np.where(same, values[im], lin)
    return out


def land_surface_steps(control):
    """Start and length (minutes) of every land-surface step of the run:
    each ends at the next output time or ETStep later, whichever comes
    first."""
    starts, lengths = [], []
    t = control["StartTime"]
    step = control["ETStep"]
    for nxt in control["times"][1:]:
        while nxt > t:
            end = nxt if t + step >= nxt else t + step
            starts.append(t)
            lengths.append(end - t)
            t = end
    return np.array(starts), np.array(lengths)


def precipitation(project, mesh=None, control=None):
    """Rain and snow over the catchment per land-surface step, as the
    land-surface step takes them: each element's series sampled at the start
    of the step and held, calibrated, split by the temperature at that time
    (all snow below -3 deg C, all rain above 1 deg C, linear between).
    Returns a DataFrame indexed by the step start (minutes) with the step
    length (minutes) and the rain and snow volumes (m3)."""
    mesh = read_mesh(project) if mesh is None else mesh
    control = read_control(project) if control is None else control
    cal = read_calibration(project)
    att = read_attributes(project, mesh.sizes["face"])
    prep, temp = read_weather(project)
    starts, lengths = land_surface_steps(control)
    area = mesh["face_area"].values
    rain = np.zeros(len(starts))
    snow = np.zeros(len(starts))
    groups = att.groupby(["prep", "temp"]).indices
    for (p, q), members in groups.items():
        a = area[members].sum()
        rate = interpolate(prep[p - 1], starts) * cal["Prep"]
        tc = interpolate(temp[q - 1], starts) * cal["Temp"]
        frac = np.where(tc < -3, 1.0, np.where(tc > 1, 0.0, (1 - tc) / 4))
        days = lengths / 1440
        snow += a * rate * frac * days
        rain += a * rate * (1 - frac) * days
    return pd.DataFrame({"minutes": lengths, "rain": rain, "snow": snow},
                        index=pd.Index(starts, name="start"))


def porosity(project, mesh=None):
    """The porosity of every element, as initialization derives it: the
    soil's saturated minus residual moisture content, both calibrated."""
    mesh = read_mesh(project) if mesh is None else mesh
    att = read_attributes(project, mesh.sizes["face"])
    soils = read_soils(project)
    cal = read_calibration(project)
    s = soils.iloc[att["soil"].values - 1]
    return (s["ThetaS"].values - s["ThetaR"].values) * cal["Porosity"]


def read_start_date(project):
    """The calendar date of model time 0 kept with the project in
    ``<project>.start`` ("YYYY-MM-DD[THH:MM]"), or None."""
    path = project_path(project, ".start")
    if not path.is_file():
        return None
    words = path.read_text().split()
    return words[0] if words else None
