"""zelm: read, plot and report the results of a zelm watershed run.

The package reads a project's mesh and river network, its text result files
(undoing the interval rule of the writer), the NetCDF result file, and the
``.budget`` and ``.stats`` files beside the results, into pandas and xarray
objects with times and units.  ``python3 -m zelm report PROJECT`` writes the
figures of a run and one self-contained HTML page beside the results.
"""

__version__ = "2.2"


def __getattr__(name):
    # The compiled model is loaded only when a run is asked for, so reading
    # and plotting results needs no build of it.
    if name == "Model":
        from .model import Model
        return Model
    if name == "ZelmBmi":
        from .bmi import ZelmBmi
        return ZelmBmi
    raise AttributeError(f"module 'zelm' has no attribute {name!r}")
