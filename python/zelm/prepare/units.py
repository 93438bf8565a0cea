"""Units users quote, converted to the units of the model's input files.

The model works in metres and days: conductivities and rates in m/day,
radiation in J m^-2 day^-1, Manning coefficients in day m^(-1/3), stomatal
resistance in day/m, wind in m/day, temperature in degrees Celsius,
relative humidity as a fraction. A column header names its unit in
brackets, ``KsatV [mm/h]``; this module turns the unit into a conversion.
"""

import re

from .errors import PrepareError

DAY = 86400.0

# Per kind of quantity: unit (normalised, see _norm) -> factor to the
# model's unit. Temperatures are affine and handled apart.
KINDS = {
    "conductivity": {  # m/day
        "m/day": 1, "m/d": 1, "mm/h": 0.024, "mm/hr": 0.024, "cm/h": 0.24,
        "cm/hr": 0.24, "cm/day": 0.01, "cm/d": 0.01, "mm/day": 0.001,
        "mm/d": 0.001, "m/s": DAY, "cm/s": DAY / 100, "mm/s": DAY / 1000,
        "um/s": DAY * 1e-6, "m/h": 24, "m/hr": 24,
    },
    "rate": {  # precipitation, m/day
        "m/day": 1, "m/d": 1, "mm/h": 0.024, "mm/hr": 0.024,
        "mm/day": 0.001, "mm/d": 0.001, "m/s": DAY, "mm/s": DAY / 1000,
        "kg/m2/s": DAY / 1000, "kgm-2s-1": DAY / 1000, "in/h": 0.6096,
        "in/hr": 0.6096,
    },
    "manning": {  # day m^(-1/3)
        "sm-1/3": 1 / DAY, "s/m1/3": 1 / DAY,
        "daym-1/3": 1, "day/m1/3": 1, "dm-1/3": 1,
    },
    "resistance": {"s/m": 1 / DAY, "sm-1": 1 / DAY, "day/m": 1, "d/m": 1},
    "radiation": {  # J m^-2 day^-1
        "w/m2": DAY, "wm-2": DAY, "j/m2/day": 1, "jm-2day-1": 1,
        "j/m2/d": 1, "jm-2d-1": 1, "mj/m2/day": 1e6, "mjm-2day-1": 1e6,
        "mj/m2/d": 1e6, "mjm-2d-1": 1e6, "kj/m2/day": 1e3,
    },
    "length": {"m": 1, "cm": 0.01, "mm": 0.001, "km": 1000},
    "inverse_length": {"1/m": 1, "m-1": 1, "/m": 1, "1/cm": 100,
                       "cm-1": 100},
    "fraction": {"": 1, "-": 1, "1": 1, "fraction": 1, "m3/m3": 1,
                 "%": 0.01, "percent": 0.01},
    "number": {"": 1, "-": 1, "1": 1, "m2/m2": 1},
    "speed": {"m/s": DAY, "km/h": DAY / 3.6, "m/day": 1, "m/d": 1,
              "kn": DAY * 0.514444, "mph": DAY * 0.44704},
    "temperature": {},  # affine, see convert()
}

TEMPERATURE = {"c": (1, 0), "°c": (1, 0), "degc": (1, 0), "celsius": (1, 0),
               "k": (1, -273.15), "kelvin": (1, -273.15),
               "°f": (5 / 9, -32 * 5 / 9), "f": (5 / 9, -32 * 5 / 9),
               "degf": (5 / 9, -32 * 5 / 9)}

MODEL_UNIT = {"conductivity": "m/day", "rate": "m/day",
              "manning": "day m^(-1/3)", "resistance": "day/m",
              "radiation": "J m^-2 day^-1", "length": "m",
              "inverse_length": "1/m", "fraction": "-", "number": "-",
              "speed": "m/day", "temperature": "degrees C"}


def _norm(unit):
    u = unit.strip().lower()
    for a, b in (("²", "2"), ("³", "3"), ("⁻", "-"), ("¹", "1"), ("µ", "u"),
                 ("μ", "u"), ("·", ""), ("*", ""), (" ", ""), ("^", ""),
                 ("(", ""), (")", ""), ("{", ""), ("}", "")):
        u = u.replace(a, b)
    return u


def split_header(text):
    """'KsatV [mm/h]' -> ('ksatv', 'mm/h'); a header without a unit gives
    the unit None."""
    m = re.match(r"^\s*([^\[\(]*?)\s*(?:[\[\(](.*)[\]\)])?\s*$", text)
    name = (m.group(1) if m else text).strip().lower()
    unit = m.group(2) if m and m.group(2) is not None else None
    return name, unit


def converter(kind, unit, where):
    """A function taking values in `unit` to the model's unit of `kind`."""
    if kind == "temperature":
        key = (unit or "").strip().lower().replace(" ", "")
        for k in (key, key.replace("°", "")):
            if k in TEMPERATURE:
                a, b = TEMPERATURE[k]
                return lambda v, a=a, b=b: a * v + b
        raise PrepareError(
            f"{where}: unit '{unit}' is not a temperature unit; expected "
            "degC, K or degF")
    table = KINDS[kind]
    u = _norm(unit or "")
    if u in table:
        f = table[u]
        return lambda v, f=f: v * f
    if unit is None:
        raise PrepareError(
            f"{where}: the header names no unit; expected one of "
            f"{', '.join(sorted(k for k in table if k))} in brackets")
    raise PrepareError(
        f"{where}: unit '{unit}' is not a unit of this quantity; expected "
        f"one of {', '.join(sorted(k for k in table if k))}")


def plain(value, decimals=2):
    """A coordinate, area or length in plain decimal notation (no powers
    of ten), trailing zeros dropped: 4058840.5, 512300."""
    text = f"{float(value):.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text
