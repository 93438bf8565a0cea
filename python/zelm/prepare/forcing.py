"""Station weather records turned into the model's forcing series.

A station file is a CSV file: a time stamp with its time zone (ISO 8601,
``2024-03-01T00:00+01:00`` or ``...Z``) and up to five quantities, each
header naming its unit in brackets: precipitation (a rate, e.g. ``[mm/h]``,
or an amount per interval, ``[mm]``: what fell since the row before),
temperature, relative humidity, wind speed and, optionally, net radiation.
Without net radiation it is estimated as FAO-56 does (Allen, Pereira, Raes
and Smith 1998, Irrigation and Drainage Paper 56, chapter 3): solar
radiation from the daily temperature range (eq. 50), net shortwave at an
albedo of 0.23, net longwave from temperature, humidity and the relative
shortwave (eq. 39), the extraterrestrial radiation of each interval from
latitude, longitude and date (eq. 28). Values are converted to the model's
units (m/day, degrees C, fraction, m/day, J m^-2 day^-1) and stamped in
days from model time 0, the start date (UTC). Each element takes the
series of its nearest station (Thiessen polygons).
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
OPTIONAL = {"rn"}
AMOUNT_UNITS = {"mm": 0.001, "m": 1.0, "cm": 0.01, "in": 0.0254,
                "kg/m2": 0.001}
TIME_NAMES = ("time", "timestamp", "date", "datetime")


@dataclass
class Station:
    path: str
    x: float
    y: float
    times: list  # aware datetimes, increasing
    values: dict  # key -> np.ndarray in model units
    # True where net radiation was estimated (the file holds none)
    estimated_rn: bool = False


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
    amount = False
    for key, kind, choices in QUANTITIES:
        k = _column(names, tuple(c.replace("_", " ") for c in choices))
        if k is None:
            if key in OPTIONAL:
                continue
            raise PrepareError(
                f"{path}: expected a column '{choices[0]}' with its unit")
        unit = (header[k][1] or "").replace(" ", "").lower()
        if key == "prep" and unit in AMOUNT_UNITS:
            # An amount per interval: converted to metres here, to a rate
            # over its interval below.
            amount = True
            cols[key] = (k, lambda v, f=AMOUNT_UNITS[unit]: v * f)
            continue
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
    if amount:
        values["prep_amount"] = values["prep"]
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
    return Station(path=str(path), x=x, y=y, times=times, values=values,
                   estimated_rn="rn" not in values)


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
    """(stamp in days, value) rows covering 0 to days. Precipitation given
    as amounts becomes a rate held over each interval (two rows at every
    inner stamp, a step), so the series delivers each amount exactly."""
    t = np.array([(s - start).total_seconds() / 86400 for s in
                  station.times])
    if key == "prep" and "prep_amount" in station.values:
        amt = station.values["prep_amount"]
        rate = amt[1:] / np.diff(t)  # m/day over (t[i-1], t[i]]
        lo = max(int(np.searchsorted(t, 0, side="right")) - 1, 0)
        hi = min(int(np.searchsorted(t, days, side="left")) + 1, t.size)
        rows = []
        for i in range(max(lo, 1), hi):
            rows.append((t[i - 1], rate[i - 1]))
            rows.append((t[i], rate[i - 1]))
        if not rows:
            rows = [(t[0], 0.0), (t[-1], 0.0)]
        return np.array(rows)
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


SIGMA_HOUR = 2.043e-10  # Stefan-Boltzmann, MJ m-2 h-1 K-4 (FAO-56)
GSC = 0.0820  # solar constant, MJ m-2 min-1


def saturation_vapour_pressure(temp_c):
    """kPa (FAO-56 eq. 11)."""
    return 0.6108 * np.exp(17.27 * temp_c / (temp_c + 237.3))


def extraterrestrial(lat_deg, lon_deg, t0, t1):
    """Extraterrestrial radiation (MJ m-2) received between the UTC times
    t0 and t1 (arrays of day-of-year fractions counted from 1 January
    00:00 UTC) at a place, FAO-56 eq. 28 with solar time from longitude,
    the sun below the horizon giving none."""
    phi = np.radians(lat_deg)
    mid = 0.5 * (t0 + t1)
    j = np.floor(mid) + 1
    dr = 1 + 0.033 * np.cos(2 * np.pi / 365 * j)
    delta = 0.409 * np.sin(2 * np.pi / 365 * j - 1.39)
    b = 2 * np.pi * (j - 81) / 364
    sc = 0.1645 * np.sin(2 * b) - 0.1255 * np.cos(b) - 0.025 * np.sin(b)
    ws = np.arccos(np.clip(-np.tan(phi) * np.tan(delta), -1, 1))

    def omega(t):  # solar time angle at UTC day fraction t
        hours = (t - np.floor(mid)) * 24 + lon_deg / 15 + sc
        return np.pi / 12 * (hours - 12)

    w1 = np.clip(omega(t0), -ws, ws)
    w2 = np.clip(omega(t1), -ws, ws)
    ra = (12 * 60 / np.pi * GSC * dr *
          ((w2 - w1) * np.sin(phi) * np.sin(delta) +
           np.cos(phi) * np.cos(delta) * (np.sin(w2) - np.sin(w1))))
    return np.maximum(ra, 0.0)


def net_radiation_fao56(times, temp_c, rh, lat_deg, lon_deg, elevation,
                        krs=0.16, albedo=0.23):
    """Net radiation (W m-2) at each stamp of a station record without
    radiation measurements, FAO-56: the day's solar radiation from its
    temperature range, Rs = krs sqrt(Tmax - Tmin) Ra (eq. 50; krs 0.16
    inland, 0.19 on coasts), shared over the day's hours as the
    extraterrestrial radiation falls; net shortwave (1 - albedo) Rs; net
    longwave sigma T^4 (0.34 - 0.14 sqrt(ea)) (1.35 Rs/Rso - 0.35)
    (eq. 39) with the day's Rs/Rso, Rso = (0.75 + 2e-5 z) Ra (eq. 37)."""
    temp_c = np.asarray(temp_c, dtype=float)
    rh = np.asarray(rh, dtype=float)
    doy = np.array([t.timetuple().tm_yday - 1 + (t.hour * 60 + t.minute +
                                                  t.second / 60) / 1440
                    for t in times])
    year = np.array([t.year for t in times])
    # Each stamp stands for the hour around it (or its own interval when
    # the record is coarser): half an interval on either side.
    dt_days = np.diff(doy, prepend=doy[0] - 1 / 24, append=doy[-1] + 1 / 24)
    dt_days = np.where((dt_days <= 0) | (dt_days > 1), 1 / 24, dt_days)
    half = 0.5 * np.minimum(dt_days[:-1], dt_days[1:])
    ra = extraterrestrial(lat_deg, lon_deg, doy - half, doy + half)
    hours = 2 * half * 24
    # Days by local solar date.
    solar_day = np.floor(doy + lon_deg / 360) + year * 1000
    rn = np.zeros(len(times))
    for d in np.unique(solar_day):
        k = solar_day == d
        tmax, tmin = temp_c[k].max(), temp_c[k].min()
        ra_day = float(ra[k].sum() / hours[k].sum() * 24)  # MJ m-2 day-1
        rs_day = krs * np.sqrt(max(tmax - tmin, 0.0)) * ra_day
        rso_day = (0.75 + 2e-5 * elevation) * ra_day
        rs_day = min(rs_day, rso_day)
        ratio = rs_day / rso_day if rso_day > 0 else 0.5
        # Hourly shares of the day's shortwave follow Ra.
        share = ra[k] / ra[k].sum() if ra[k].sum() > 0 else 0 * ra[k]
        span = hours[k].sum() / 24
        rs = rs_day * span * share  # MJ m-2 over each stamp's interval
        ea = rh[k] * saturation_vapour_pressure(temp_c[k])
        rnl = (SIGMA_HOUR * hours[k] * (temp_c[k] + 273.16) ** 4 *
               (0.34 - 0.14 * np.sqrt(ea)) * (1.35 * ratio - 0.35))
        rn[k] = ((1 - albedo) * rs - rnl) * 1e6 / (hours[k] * 3600)
    return rn
