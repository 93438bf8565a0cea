"""Finds the compiled model: the extension module ``_zelm`` and the
model's programs.

The module is built into ``<build>/python``.  It is looked up on the normal
import path first, then in the build directory named by ``ZELM_BUILD_DIR``,
then in ``build/`` of the repository this package lives in.  A program of
the model's tools (``<build>/tools``) is looked up in the build directory
named by ``ZELM_BUILD_DIR``, then in ``build/`` of the repository, then on
the search path.
"""

import importlib
import os
import pathlib
import shutil
import sys

_REPO = pathlib.Path(__file__).resolve().parents[2]


def load():
    """The extension module ``_zelm``; ImportError with the places searched."""
    try:
        return importlib.import_module("_zelm")
    except ImportError:
        pass
    places = []
    if os.environ.get("ZELM_BUILD_DIR"):
        places.append(pathlib.Path(os.environ["ZELM_BUILD_DIR"]) / "python")
    places.append(_REPO / "build" / "python")
    for place in places:
        if any(place.glob("_zelm*.so")):
            sys.path.insert(0, str(place))
            try:
                return importlib.import_module("_zelm")
            finally:
                sys.path.remove(str(place))
    raise ImportError(
        "the compiled zelm model (_zelm) was not found; build it with "
        "scripts/test.sh or cmake, or set ZELM_BUILD_DIR (searched: "
        + ", ".join(str(p) for p in places) + ")")


def tool(name):
    """The path of the model's program ``name`` from ``<build>/tools``;
    ImportError with the places searched."""
    places = []
    if os.environ.get("ZELM_BUILD_DIR"):
        places.append(pathlib.Path(os.environ["ZELM_BUILD_DIR"]) / "tools")
    places.append(_REPO / "build" / "tools")
    for place in places:
        exe = place / name
        if exe.is_file() and os.access(exe, os.X_OK):
            return exe
    found = shutil.which(name)
    if found:
        return pathlib.Path(found)
    raise ImportError(
        f"the zelm program {name} was not found; build it with "
        "scripts/test.sh or cmake, or set ZELM_BUILD_DIR (searched: "
        + ", ".join(str(p) for p in places) + " and the search path)")
