"""Station weather records turned into the model's forcing series.

A station file is a CSV file: a time stamp with its time zone (ISO 8601,
``2024-03-01T00:00+01:00`` or ``...Z``) and five quantities, each header
naming its unit in brackets: precipitation (a rate, e.g. ``[mm/h]``),
temperature, relative humidity, wind speed and net radiation. Values are
converted to the model's units (m/day, degrees C, fraction, m/day,
J m^-2 day^-1) and stamped in days from model time 0, the start date (UTC).
Each element takes the series of its nearest station (Thiessen polygons).
"""

import csv
import datetime as dt
from dataclasses import dataclass

import numpy as np

from .errors import PrepareError
from .units import converter, split_header

QUANTITIES = [  # (key, kind, header names or prefixes)
    ("prep", "rate", ("precipitation", "precip", "prcp", "rain", "p")),
    ("temp", "temperature", ("temperature", "temp", "tair", "t")),
    ("humidity", "fraction", ("relative humidity", "relative_humidity",
                              "humidity", "rh")),
    ("wind", "speed", ("wind speed", "wind_speed", "wind", "u")),
    ("rn", "radiation", ("net radiation", "net_radiation", "netrad", "rn")),
]
TIME_NAMES = ("time", "timestamp", "date", "datetime")


@dataclass
class Station:
    path: str
    x: float
    y: float
    times: list  # aware datetimes, increasing
    values: dict  # key -> np.ndarray in model units


def parse_station_option(text, single):
    """'FILE@X,Y' -> (FILE, X, Y); a lone station may omit the place."""
    if "@" in text:
        path, _, place = text.rpartition("@")
        try:
            x, y = (float(v) for v in place.split(","))
        except ValueError:
            raise PrepareError(
                f"--station: '{text}': expected FILE@X,Y with X,Y in the "
                "DEM's coordinates")
        return path, x, y
    if not single:
        raise PrepareError(
            f"--station: '{text}': with several stations each needs its "
            "place, FILE@X,Y")
    return text, None, None


def _column(names, choices):
    for c in choices:
        if c in names:
            return names.index(c)
    for k, n in enumerate(names):
        if any(n.startswith(c) for c in choices if len(c) > 2):
            return k
    return None


def parse_time(text, where):
    s = text.strip()
    if s.endswith("Z") or s.endswith("z"):
        s = s[:-1] + "+00:00"
    try:
        t = dt.datetime.fromisoformat(s.replace(" ", "T", 1))
    except ValueError:
        raise PrepareError(
            f"{where}: '{text}' is not a time stamp; expected ISO 8601 with "
            "a time zone, e.g. 2024-03-01T00:00+01:00")
    if t.tzinfo is None:
        raise PrepareError(
            f"{where}: time stamp '{text}' has no time zone; expected e.g. "
            "2024-03-01T00:00+01:00 or 2024-03-01T00:00Z")
    return t.astimezone(dt.timezone.utc)


def read_station(path, x, y):
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = [r for r in csv.reader(f) if any(c.strip() for c in r)]
    except OSError as err:
        raise PrepareError(f"{path}: cannot be read ({err.strerror})")
    if len(rows) < 3:
        raise PrepareError(f"{path}: expected a header and at least two rows")
    header = [split_header(h) for h in rows[0]]
    names = [h[0].replace("_", " ") for h in header]
    tcol = _column(names, TIME_NAMES)
    if tcol is None:
        raise PrepareError(f"{path}: expected a column 'time'")
    cols = {}
    for key, kind, choices in QUANTITIES:
        k = _column(names, tuple(c.replace("_", " ") for c in choices))
        if k is None:
            raise PrepareError(
                f"{path}: expected a column '{choices[0]}' with its unit")
        cols[key] = (k, converter(kind, header[k][1],
                                  f"{path}, column '{rows[0][k]}'"))
    times, vals = [], {k: [] for k in cols}
    for n, r in enumerate(rows[1:], start=2):
        where = f"{path}: line {n}"
        if len(r) != len(header):
            raise PrepareError(f"{where}: has {len(r)} fields; expected "
                               f"{len(header)}")
        t = parse_time(r[tcol], where)
        if times and t <= times[-1]:
            raise PrepareError(f"{where}: time stamps must increase")
        times.append(t)
        for key, (k, conv) in cols.items():
            try:
                v = float(r[k])
            except ValueError:
                raise PrepareError(
                    f"{where}, column '{rows[0][k]}': expected a number "
                    f"(got '{r[k]}')")
            if not np.isfinite(v):
                raise PrepareError(
                    f"{where}, column '{rows[0][k]}': expected a finite "
                    "number")
            vals[key].append(conv(v))
    values = {k: np.array(v) for k, v in vals.items()}
    if np.any(values["prep"] < 0):
        raise PrepareError(f"{path}: precipitation below 0")
    if np.any(values["wind"] < 0):
        raise PrepareError(f"{path}: wind speed below 0")
    h = values["humidity"]
    if np.any(h < 0) or np.any(h > 1.0001):
        raise PrepareError(
            f"{path}: relative humidity outside 0 to 100 % (is the unit "
            "right? [%] or [-] for a fraction)")
    values["humidity"] = np.clip(h, 0, 1)
    return Station(path=str(path), x=x, y=y, times=times, values=values)


def parse_start(text):
    """'YYYY-MM-DD[THH:MM]' (UTC) -> aware datetime."""
    for fmt in ("%Y-%m-%dT%H:%M", "%Y-%m-%d"):
        try:
            return dt.datetime.strptime(text, fmt).replace(
                tzinfo=dt.timezone.utc)
        except ValueError:
            pass
    raise PrepareError(
        f"--start-date: '{text}': expected YYYY-MM-DD or YYYY-MM-DDTHH:MM")


def span(stations, start=None, days=None):
    """Start (UTC) and length in days that every station covers."""
    first = max(s.times[0] for s in stations)
    last = min(s.times[-1] for s in stations)
    if start is None:
        start = first
    if start < first or start >= last:
        raise PrepareError(
            f"--start-date: {start:%Y-%m-%dT%H:%M} lies outside the records "
            f"of the stations (common span {first:%Y-%m-%dT%H:%M} to "
            f"{last:%Y-%m-%dT%H:%M} UTC)")
    cover = (last - start).total_seconds() / 86400
    if days is None:
        days = cover
    if days <= 0 or days > cover + 1e-9:
        raise PrepareError(
            f"--days: {days:g}: expected more than 0 and at most {cover:g}, "
            "the days the station records cover from the start")
    return start, days


def series(station, key, start, days):
    """(stamp in days, value) rows covering 0 to days."""
    t = np.array([(s - start).total_seconds() / 86400 for s in
                  station.times])
    v = station.values[key]
    lo = max(int(np.searchsorted(t, 0, side="right")) - 1, 0)
    hi = min(int(np.searchsorted(t, days, side="left")) + 1, t.size)
    return np.column_stack([t[lo:hi], v[lo:hi]])


def nearest_station(stations, x, y):
    """0-based station of each point (Thiessen)."""
    if len(stations) == 1:
        return np.zeros(len(x), dtype=int)
    sx = np.array([s.x for s in stations])
    sy = np.array([s.y for s in stations])
    d = np.hypot(x[:, None] - sx[None, :], y[:, None] - sy[None, :])
    return np.argmin(d, axis=1)


def leaf_fraction(doy, southern):
    """Seasonal leaf fraction: 0 in late January, 1 in late July (shifted
    half a year south of the equator)."""
    shift = 182.5 if southern else 0.0
    return 0.5 - 0.5 * np.cos(2 * np.pi * (doy - 20 - shift) / 365)
