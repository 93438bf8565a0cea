"""Bankfull channel geometry from the contributing area, and the bankfull
discharge that geometry carries.

Channels adjust their bankfull width and depth to the floods their
drainage area delivers, so across a region both follow power laws of the
drainage area A (km2):

    width = a * A**b,   depth = c * A**f   (metres)

Defaults: the relations for the whole of the United States fitted to 1 310
surveyed reaches by Bieger, Rathjens, Allen and Arnold (2015),
"Development and evaluation of bankfull hydraulic geometry relationships
for the physiographic regions of the United States", Journal of the
American Water Resources Association 51(3), 842-858:
a = 2.70, b = 0.352, c = 0.30, f = 0.213.

An alternative often used for planning-level models: Allen, Arnold and
Byars (1994), "Downstream channel geometry for use in planning-level
models", Water Resources Bulletin 30(4), 663-671: a = 1.29, b = 0.6,
c = 0.13, f = 0.4. Regional curves of the area at hand replace both
(--channel-width A,B and --channel-depth C,F), or a table of width and
depth by area class (--channel-table).
"""

import csv
from dataclasses import dataclass

import numpy as np

from .errors import PrepareError
from .units import converter, split_header

BIEGER_2015 = (2.70, 0.352, 0.30, 0.213)
ALLEN_1994 = (1.29, 0.6, 0.13, 0.4)
DAY = 86400.0


def power_law(area_km2, coeff, exponent):
    """coeff * A**exponent for A in km2."""
    return coeff * np.power(np.asarray(area_km2, dtype=float), exponent)


@dataclass
class AreaTable:
    """Bankfull width and depth by class of contributing area: a reach
    takes the first row whose upper area bound it does not exceed (the
    last row beyond them)."""

    path: str
    upper_km2: np.ndarray
    width: np.ndarray
    depth: np.ndarray

    def lookup(self, area_km2):
        a = np.asarray(area_km2, dtype=float)
        k = np.minimum(np.searchsorted(self.upper_km2, a, side="left"),
                       len(self.upper_km2) - 1)
        return self.width[k], self.depth[k]


def read_area_table(path):
    """CSV: 'area [km2]' (upper bound of the class), 'width [m]',
    'depth [m]', rows in increasing area; width and depth must not shrink
    as the area grows."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = [r for r in csv.reader(f) if any(c.strip() for c in r)]
    except OSError as err:
        raise PrepareError(f"{path}: cannot be read ({err.strerror})")
    if len(rows) < 2:
        raise PrepareError(f"{path}: expected a header and at least one row")
    header = [split_header(h) for h in rows[0]]
    names = [h[0] for h in header]
    cols = {}
    for name, kind, scale in (("area", "area", None), ("width", "length", 1),
                              ("depth", "length", 1)):
        if name not in names:
            raise PrepareError(f"{path}: expected a column '{name}' with its "
                               "unit")
        k = names.index(name)
        unit = (header[k][1] or "").replace(" ", "").lower()
        if kind == "area":
            factor = {"km2": 1.0, "km^2": 1.0, "m2": 1e-6, "m^2": 1e-6,
                      "ha": 0.01}.get(unit)
            if factor is None:
                raise PrepareError(
                    f"{path}, column 'area': unit '{header[k][1]}' is not an "
                    "area unit; expected km2, ha or m2")
            cols[name] = (k, lambda v, f=factor: v * f)
        else:
            cols[name] = (k, converter(kind, header[k][1],
                                       f"{path}, column '{name}'"))
    vals = {n: [] for n in cols}
    for n, r in enumerate(rows[1:], start=2):
        if len(r) != len(header):
            raise PrepareError(f"{path}: line {n} has {len(r)} fields; "
                               f"expected {len(header)}")
        for name, (k, conv) in cols.items():
            try:
                v = float(r[k])
            except ValueError:
                raise PrepareError(f"{path}: line {n}, column '{name}': "
                                   "expected a number")
            if not (np.isfinite(v) and v > 0):
                raise PrepareError(f"{path}: line {n}, column '{name}': "
                                   "expected a number above 0")
            vals[name].append(conv(v))
    t = AreaTable(path=str(path), upper_km2=np.array(vals["area"]),
                  width=np.array(vals["width"]), depth=np.array(vals["depth"]))
    if np.any(np.diff(t.upper_km2) <= 0):
        raise PrepareError(f"{path}: column 'area' must increase from row to "
                           "row")
    if np.any(np.diff(t.width) < 0) or np.any(np.diff(t.depth) < 0):
        raise PrepareError(f"{path}: width or depth falls as the area grows; "
                           "expected channels at least as large downstream")
    return t


def bankfull_discharge(width, depth, slope, manning_day):
    """Discharge (m3/s) of a rectangular channel flowing bankfull at
    uniform flow (Manning): Q = A R^(2/3) S^(1/2) / n, with the Manning
    coefficient given in day m^(-1/3), as the model's files hold it."""
    w = np.asarray(width, dtype=float)
    d = np.asarray(depth, dtype=float)
    area = w * d
    radius = area / (w + 2 * d)
    n = np.asarray(manning_day, dtype=float) * DAY
    return area * radius ** (2 / 3) * np.sqrt(np.maximum(slope, 0)) / n
