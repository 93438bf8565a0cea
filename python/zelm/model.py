"""A zelm run as a Python object: ``zelm.Model(project, **options)``.

    with zelm.Model("runs/valley", output_dir="out") as m:
        m.run_until(6 * 60)          # model minutes
        m.surface[:] += 0.0          # views of the stores (read them freely)
        m.set("land_surface_water__depth", depth)   # change a store
        m.run()                      # to the end of the run
    results = m.results()            # the result files as a Dataset

Keyword options are the command line's options without their dashes
(``sharp_thresholds=True`` is ``--sharp-thresholds``, ``threads=4`` is
``--threads=4``).  The run writes its result files exactly as the command
line does.
"""

import os
import pathlib
import tempfile

import numpy as np

from .bmi import ZelmBmi

# The stores, by short name: the state variable of the interface.
STORES = {
    "surface": "land_surface_water__depth",
    "unsat": "soil_water_unsaturated_zone__thickness",
    "groundwater": "groundwater_table__height_above_aquifer_bottom",
    "stage": "channel_water__depth",
    "bed": "channel_bed_groundwater_table__height_above_aquifer_bottom",
    "snow": "snowpack__liquid-equivalent_depth",
    "interception": "canopy_water__depth",
}


def option_words(options):
    """Command-line words of keyword options: True gives ``--name``, False
    and None leave the option out, lists are joined by commas."""
    words = []
    for key, value in options.items():
        name = "--" + key.replace("_", "-")
        if value is True:
            words.append(name)
        elif value is False or value is None:
            continue
        elif isinstance(value, (list, tuple)):
            words.append(name + "=" + ",".join(str(v) for v in value))
        else:
            words.append(f"{name}={value}")
    return words


class Model:
    """One run of a project, opened at once and advanced on request."""

    def __init__(self, project, **options):
        self.project = pathlib.Path(project).resolve()
        self.options = dict(options)
        self.bmi = ZelmBmi()
        with tempfile.TemporaryDirectory() as tmp:
            config = pathlib.Path(tmp) / "zelm.cfg"
            config.write_text(" ".join(
                option_words(self.options) + ["--", str(self.project)]) + "\n")
            self.bmi.initialize(config)
        self._open = True

    # Running ---------------------------------------------------------------
    @property
    def time(self):
        """Model time reached, minutes."""
        return self.bmi.get_current_time()

    @property
    def end_time(self):
        return self.bmi.get_end_time()

    @property
    def done(self):
        return self.time >= self.end_time

    def step(self):
        """One land-surface step."""
        self.bmi.update()
        return self.time

    def run_until(self, time):
        """Advance to model time ``time`` (minutes), landing on it."""
        self.bmi.update_until(time)
        return self.time

    def run(self):
        """Advance to the end of the run and close it."""
        while not self.done:
            self.bmi.update()
        self.close()
        return self

    def close(self):
        if self._open:
            self._open = False
            self.bmi.finalize()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # State -----------------------------------------------------------------
    def get(self, name):
        """A copy of variable ``name`` (an interface name or a store's short
        name) at the current time."""
        name = STORES.get(name, name)
        size = self.bmi.get_var_nbytes(name) // self.bmi.get_var_itemsize(name)
        return self.bmi.get_value(name, np.empty(size))

    def set(self, name, values):
        """Set variable ``name`` (a store restarts the integrator there)."""
        self.bmi.set_value(STORES.get(name, name), values)

    def __getattr__(self, short):
        # The stores as views of the model's memory: m.surface, m.stage, ...
        if short in STORES:
            return self.bmi.get_value_ptr(STORES[short])
        raise AttributeError(short)

    # Results ---------------------------------------------------------------
    def results(self):
        """The run's result files as an xarray Dataset (times and units), as
        the package's reader gives them."""
        from . import results
        out = self.options.get("output_dir")
        base = (pathlib.Path(out) / self.project.name) if out else self.project
        return results.read_results(os.fspath(self.project),
                                    results=os.fspath(base))
