"""Parameter tables (CSV files with units) and class maps per element.

A table is a CSV file whose header names each parameter and its unit in
brackets (``KsatV [mm/h]``); the first column, ``class`` (``order`` in the
river table), is the value that the class raster holds for that class. The
tool converts every value to the unit of the model's class files. Tables
of documented defaults ship in ``tables/`` beside this module and serve as
templates.

Class maps: a raster of class values (in any coordinate system; the
element's points are projected into it) gives each element the class held
by most of its area, sampled on a triangular lattice of points; a plain
integer gives every element that class.
"""

import csv
import pathlib
from dataclasses import dataclass

import numpy as np

from .errors import PrepareError
from .units import converter

TABLE_DIR = pathlib.Path(__file__).resolve().parent / "tables"

# Parameters of each table: name in the header, kind of quantity, default
# when the column is absent (None: required).
SCHEMAS = {
    "soil": [("KsatV", "conductivity", None), ("ThetaS", "fraction", None),
             ("ThetaR", "fraction", None), ("infD", "length", None),
             ("Alpha", "inverse_length", None), ("Beta", "number", None),
             ("hAreaF", "fraction", None),
             ("macKsatV", "conductivity", None)],
    "geology": [("KsatH", "conductivity", None),
                ("KsatV", "conductivity", None),
                ("ThetaS", "fraction", 0.40), ("ThetaR", "fraction", 0.05),
                ("Alpha", "inverse_length", 2.0), ("Beta", "number", 1.5),
                ("vAreaF", "fraction", None),
                ("macKsatH", "conductivity", None), ("macD", "length", None)],
    "landcover": [("LAImax", "number", None), ("LAImin", "number", None),
                  ("Rmin", "resistance", None),
                  ("Rs_ref", "radiation", None), ("Albedo", "fraction", None),
                  ("VegFrac", "fraction", None), ("Rough", "manning", None),
                  ("RzD", "length", None), ("ISFactor", "length", None),
                  ("RoughLength", "length", None)],
    "river": [("depth", "length", None), ("interpOrd", "number", 1),
              ("coeff", "length", None), ("Rough", "manning", None),
              ("Cwr", "number", 0.6), ("KsatH", "conductivity", None),
              ("KsatV", "conductivity", None), ("bedThick", "length", None),
              ("stage", "length", 0.0)],
}
KEY = {"soil": "class", "geology": "class", "landcover": "class",
       "river": "order"}


@dataclass
class Table:
    kind: str
    path: str
    keys: list  # class values (raster values) or stream orders, file order
    names: list  # optional class names
    values: dict  # parameter -> np.ndarray in model units, file order

    def row(self, key):
        return self.keys.index(key)


def read_table(kind, path=None):
    """Reads a parameter table; the shipped defaults when path is None."""
    from .units import split_header
    path = pathlib.Path(path) if path else TABLE_DIR / f"{kind}.csv"
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = [r for r in csv.reader(f) if any(c.strip() for c in r)]
    except OSError as err:
        raise PrepareError(f"{path}: cannot be read ({err.strerror})")
    if len(rows) < 2:
        raise PrepareError(f"{path}: expected a header and at least one row")
    header = [split_header(h) for h in rows[0]]
    names = [h[0] for h in header]
    key = KEY[kind]
    if key not in names:
        raise PrepareError(f"{path}: expected a column '{key}'")
    keys = []
    for n, r in enumerate(rows[1:], start=2):
        if len(r) != len(header):
            raise PrepareError(
                f"{path}: line {n} has {len(r)} fields; expected "
                f"{len(header)}")
        try:
            keys.append(int(r[names.index(key)]))
        except ValueError:
            raise PrepareError(
                f"{path}: line {n}, column '{key}': expected an integer")
    if len(set(keys)) != len(keys):
        raise PrepareError(f"{path}: column '{key}' repeats a value")
    values = {}
    for pname, qkind, default in SCHEMAS[kind]:
        low = pname.lower()
        if low not in names:
            if default is None:
                raise PrepareError(
                    f"{path}: expected a column '{pname}' with its unit")
            values[pname] = np.full(len(keys), float(default))
            continue
        col = names.index(low)
        conv = converter(qkind, header[col][1], f"{path}, column '{pname}'")
        vals = []
        for n, r in enumerate(rows[1:], start=2):
            try:
                v = float(r[col])
            except ValueError:
                raise PrepareError(
                    f"{path}: line {n}, column '{pname}': expected a number")
            if not np.isfinite(v):
                raise PrepareError(
                    f"{path}: line {n}, column '{pname}': expected a finite "
                    "number")
            vals.append(conv(v))
        values[pname] = np.array(vals)
    label = [r[names.index("name")] if "name" in names else ""
             for r in rows[1:]]
    table = Table(kind=kind, path=str(path), keys=keys, names=label,
                  values=values)
    _check(table)
    return table


def _check(t):
    """Values the model's laws cannot work with."""
    v = t.values

    def need(ok, what):
        bad = np.flatnonzero(~ok)
        if bad.size:
            raise PrepareError(
                f"{t.path}: {KEY[t.kind]} {t.keys[bad[0]]}: expected {what}")

    if t.kind == "soil":
        need(v["KsatV"] > 0, "KsatV above 0")
        # The model refuses a porosity (ThetaS - ThetaR) below 0.001: the
        # water table of a soil that drains less leaps to the ground with
        # every millimetre of recharge.
        need((v["ThetaS"] - v["ThetaR"] >= 0.001 * (1 - 1e-9)) &
             (v["ThetaS"] <= 1) & (v["ThetaR"] >= 0),
             "0 <= ThetaR <= ThetaS - 0.001 and ThetaS <= 1")
        need(v["infD"] > 0, "infD above 0")
        need(v["Alpha"] > 0, "Alpha above 0")
        need(v["Beta"] > 1, "Beta above 1")
        need((v["hAreaF"] >= 0) & (v["hAreaF"] <= 1), "hAreaF from 0 to 1")
        need(v["macKsatV"] >= 0, "macKsatV of 0 or more")
    elif t.kind == "geology":
        need((v["KsatH"] > 0) & (v["KsatV"] > 0), "conductivities above 0")
        need((v["vAreaF"] >= 0) & (v["vAreaF"] <= 1), "vAreaF from 0 to 1")
        need((v["macKsatH"] >= 0) & (v["macD"] >= 0),
             "macKsatH and macD of 0 or more")
    elif t.kind == "landcover":
        need((v["LAImin"] >= 0) & (v["LAImin"] <= v["LAImax"]),
             "0 <= LAImin <= LAImax")
        need(v["Rmin"] > 0, "Rmin above 0")
        need(v["Rs_ref"] > 0, "Rs_ref above 0")
        need((v["Albedo"] >= 0) & (v["Albedo"] <= 1), "Albedo from 0 to 1")
        need((v["VegFrac"] >= 0) & (v["VegFrac"] <= 1),
             "VegFrac from 0 to 1")
        need(v["Rough"] > 0, "Rough above 0")
        need(v["RzD"] > 0, "RzD above 0")
        need(v["ISFactor"] >= 0, "ISFactor of 0 or more")
        need(v["RoughLength"] > 0, "RoughLength above 0")
    elif t.kind == "river":
        need(v["depth"] > 0, "depth above 0")
        need(np.isin(v["interpOrd"], [1, 2, 3, 4]), "interpOrd 1 to 4")
        need(v["coeff"] > 0, "coeff above 0")
        need(v["Rough"] > 0, "Rough above 0")
        need(v["Cwr"] > 0, "Cwr above 0")
        need((v["KsatH"] >= 0) & (v["KsatV"] >= 0),
             "conductivities of 0 or more")
        need(v["bedThick"] > 0, "bedThick above 0")
        need(v["stage"] >= 0, "stage of 0 or more")
        order = np.argsort(t.keys)
        need(np.isin(np.asarray(t.keys), np.arange(1, 100)),
             "stream orders from 1")
        d = v["depth"][order]
        if np.any(np.diff(d) < 0):
            raise PrepareError(
                f"{t.path}: depth falls with stream order; expected channels "
                "at least as deep downstream")


def lattice(n):
    """Barycentric points of a triangle: the centroids of its n*n
    congruent sub-triangles (they weigh equal areas)."""
    pts = []
    for i in range(n):
        for j in range(n - i):
            pts.append(((i + 1 / 3) / n, (j + 1 / 3) / n))  # upward
            if i + j < n - 1:
                pts.append(((i + 2 / 3) / n, (j + 2 / 3) / n))  # downward
    p = np.array(pts)
    return np.column_stack([p, 1 - p.sum(1)])


def open_raster(path, dem_wkt):
    """A raster's first band, its transform and a projection of DEM
    coordinates into it."""
    from osgeo import gdal, osr
    gdal.UseExceptions()
    try:
        ds = gdal.Open(str(path))
    except RuntimeError:
        ds = None
    if ds is None:
        raise PrepareError(f"{path}: cannot be read as a raster")
    band = ds.GetRasterBand(1)
    data = band.ReadAsArray()
    nodata = band.GetNoDataValue()
    gt = ds.GetGeoTransform()
    srs = ds.GetSpatialRef()
    project = None
    if srs is not None and dem_wkt:
        dem = osr.SpatialReference(wkt=dem_wkt)
        if not srs.IsSame(dem):
            from pyproj import Transformer
            tr = Transformer.from_crs(dem.ExportToWkt(), srs.ExportToWkt(),
                                      always_xy=True)
            project = tr.transform
    return data, nodata, gt, project


def sample(raster, x, y, bilinear=False):
    """Values of a raster at points (x, y): the cell holding each point, or
    bilinear between cell centres; NaN outside and where there is no
    data."""
    data, nodata, gt, project = raster
    if project is not None:
        x, y = project(x, y)
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    det = gt[1] * gt[5] - gt[2] * gt[4]
    col = ((x - gt[0]) * gt[5] - (y - gt[3]) * gt[2]) / det
    row = ((y - gt[3]) * gt[1] - (x - gt[0]) * gt[4]) / det
    a = data.astype(float)
    if nodata is not None:
        a[data == nodata] = np.nan
    nr, nc = a.shape
    if not bilinear:
        r, c = np.floor(row).astype(int), np.floor(col).astype(int)
        ok = (r >= 0) & (r < nr) & (c >= 0) & (c < nc)
        out = np.full(x.shape, np.nan)
        out[ok] = a[r[ok], c[ok]]
        return out
    fr, fc = row - 0.5, col - 0.5
    r0, c0 = np.floor(fr).astype(int), np.floor(fc).astype(int)
    tr, tc = fr - r0, fc - c0
    out = np.zeros(x.shape)
    wsum = np.zeros(x.shape)
    for dr, dc, w in ((0, 0, (1 - tr) * (1 - tc)), (0, 1, (1 - tr) * tc),
                      (1, 0, tr * (1 - tc)), (1, 1, tr * tc)):
        r, c = r0 + dr, c0 + dc
        ok = (r >= 0) & (r < nr) & (c >= 0) & (c < nc)
        v = np.full(x.shape, np.nan)
        v[ok] = a[r[ok], c[ok]]
        good = np.isfinite(v) & (w > 0)
        out[good] += w[good] * v[good]
        wsum[good] += w[good]
    with np.errstate(invalid="ignore", divide="ignore"):
        res = out / wsum
    # Points between a cell with data and one without take the cell's value.
    res[wsum <= 0] = np.nan
    near = sample((data, nodata, gt, None), x, y)
    res[~np.isfinite(res)] = near[~np.isfinite(res)]
    return res


def element_classes(source, table, xy, tri, dem_wkt, what):
    """Class (1-based row of the table) of every element, and the number of
    elements that fell back to the catchment's most common class."""
    try:
        value = int(source)
    except (TypeError, ValueError):
        value = None
    if value is not None:
        if value not in table.keys:
            raise PrepareError(
                f"--{what}: class {value} has no row in {table.path}")
        return np.full(tri.shape[0], table.row(value) + 1), 0
    raster = open_raster(source, dem_wkt)
    p0, p1, p2 = xy[tri[:, 0]], xy[tri[:, 1]], xy[tri[:, 2]]
    # Sub-triangles about as large as a raster cell, at most 100.
    gt = raster[2]
    cell = abs(gt[1] * gt[5])
    area = np.median(np.abs(0.5 * np.cross(p1 - p0, p2 - p0)))
    n = int(np.clip(np.ceil(np.sqrt(area / max(cell, 1e-12))), 1, 10))
    b = lattice(n)
    px = np.outer(p0[:, 0], b[:, 0]) + np.outer(p1[:, 0], b[:, 1]) + \
        np.outer(p2[:, 0], b[:, 2])
    py = np.outer(p0[:, 1], b[:, 0]) + np.outer(p1[:, 1], b[:, 1]) + \
        np.outer(p2[:, 1], b[:, 2])
    vals = sample(raster, px.ravel(), py.ravel()).reshape(px.shape)
    found = np.unique(vals[np.isfinite(vals)]).astype(int)
    missing = [v for v in found if v not in table.keys]
    if missing:
        raise PrepareError(
            f"{source}: class value {missing[0]} has no row in {table.path}")
    if found.size == 0:
        raise PrepareError(f"{source}: holds no class values over the "
                           "catchment")
    counts = np.stack([(vals == v).sum(1) for v in found], axis=1)
    best = found[np.argmax(counts, axis=1)]
    empty = counts.sum(1) == 0
    common = found[np.argmax(counts.sum(0))]
    best[empty] = common
    rows = np.array([table.row(int(v)) + 1 for v in best])
    return rows, int(empty.sum())
