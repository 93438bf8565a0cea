"""The calibration file (``.calib``): its 27 multipliers by name, in file
order, and a writer that sets some of them and leaves the rest at 1."""

import os

from .project import CALIB_FIELDS

# The multipliers in the order the model reads them.
ORDER = tuple(CALIB_FIELDS)


def read_calib(path):
    """The multipliers of a calibration file, by name."""
    with open(path) as f:
        values = [float(v) for v in f.read().split()]
    if len(values) < len(ORDER):
        raise ValueError(f"{path}: expected {len(ORDER)} multipliers, "
                         f"found {len(values)}")
    return dict(zip(ORDER, values))


def write_calib(path, base=None, **multipliers):
    """Writes a calibration file: ``base`` (a dict by name, default all 1)
    with ``multipliers`` set by name; an unknown name is a ValueError."""
    values = dict.fromkeys(ORDER, 1.0)
    values.update(base or {})
    for name, value in multipliers.items():
        if name not in values:
            raise ValueError(f"no calibration multiplier named {name!r} "
                             f"(known: {', '.join(ORDER)})")
        values[name] = float(value)
    text = " ".join(repr(values[n]) for n in ORDER) + "\n"
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
