"""The result variables of a run, in the order of the model's result slots.

Each entry names the text result file's extension, the variable name used in
the NetCDF file and in the datasets of this package, its long name, its units,
whether it lives on elements ("element") or river segments ("segment"), its
standard name ("" where there is none), and the names of the run-control
fields that switch it on and give its interval.

The entries are the model's own table of result variables, which the build
writes as ``zelm_tables.json`` into ``<build>/python``: it is looked up
beside this package first, then in the build directory named by
``ZELM_BUILD_DIR``, then in ``build/`` of the repository this package lives
in.
"""

import json
import os
import pathlib
import re
from collections import namedtuple

Result = namedtuple("Result", "ext name long_name units location "
                    "standard_name switch interval")

_TABLE = "zelm_tables.json"
_REPO = pathlib.Path(__file__).resolve().parents[2]


def _table_places():
    places = [pathlib.Path(__file__).resolve().parent / _TABLE]
    if os.environ.get("ZELM_BUILD_DIR"):
        places.append(pathlib.Path(os.environ["ZELM_BUILD_DIR"]) / "python"
                      / _TABLE)
    places.append(_REPO / "build" / "python" / _TABLE)
    return places


def _load_results():
    places = _table_places()
    for place in places:
        if place.is_file():
            with open(place, encoding="utf-8") as f:
                rows = json.load(f)["results"]
            return [Result(r["ext"], r["name"], r["long_name"], r["units"],
                           r["location"], r["standard_name"], r["switch"],
                           r["interval"]) for r in rows]
    raise ImportError(
        "the table of result variables (" + _TABLE + ") was not found; "
        "build zelm with scripts/test.sh or cmake, or set ZELM_BUILD_DIR "
        "(searched: " + ", ".join(str(p) for p in places) + ")")


RESULTS = _load_results()

BY_NAME = {r.name: r for r in RESULTS}
BY_EXT = {r.ext: r for r in RESULTS}


def lookup(key):
    """The result of a variable name or a file extension (with or without
    its leading point)."""
    if key in BY_NAME:
        return BY_NAME[key]
    ext = key if key.startswith(".") else "." + key
    if ext in BY_EXT:
        return BY_EXT[ext]
    raise KeyError(f"no result variable or result file '{key}'")


def _control_value(control, field):
    """A run-control field by the model's name for it: "gwD", or an entry of
    an array field as "et[1]"."""
    m = re.fullmatch(r"(\w+)\[(\d+)\]", field)
    return control[m.group(1)][int(m.group(2))] if m else control[field]


def interval_of(control, result):
    """Output interval (minutes) of a result in a run control, as the
    model's writer reads them; None when not written."""
    on = _control_value(control, result.switch)
    intv = _control_value(control, result.interval)
    return intv if on == 1 and intv > 0 else None
