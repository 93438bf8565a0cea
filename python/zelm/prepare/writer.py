"""The project files, in the layouts the model's reader reads.

Numbers are written with 12 significant digits; every file is written to a
temporary name and renamed when complete, so a project directory never
holds half a file.
"""

import os
from dataclasses import dataclass, field

G_SERIES = "g"


@dataclass
class Series:
    name: str
    rows: object  # (n, 2) stamps in days, values
    extra: float = None  # wind measurement height or interception factor


@dataclass
class Project:
    xy: object  # nodes (n, 2)
    zmin: object  # aquifer bottom per node
    zmax: object  # ground surface per node
    tri: object  # 0-based nodes per element, counter-clockwise
    nabr: object  # 0-based neighbours, -1 at the boundary
    segments: list  # rivers.Segment, 0-based
    seg_class: list  # 1-based shape/material/IC class of each segment
    river: dict  # per class: depth, interpOrd, coeff, Rough, Cwr, KsatH,
    # KsatV, bedThick, stage (lists in class order)
    outlet_code: int
    att: dict  # per element arrays: soil, geol, lc, prep, temp, humidity,
    # wind, ic (n, 5), macropore
    soil: dict  # parameter -> list, in class order
    geol: dict
    lc: dict
    forcing: dict  # group -> list of Series
    para: dict = field(default_factory=dict)


def _g(v):
    return f"{float(v):.12g}"


class _Out:
    def __init__(self, path):
        self.path = path
        self.tmp = path + ".tmp"
        self.f = open(self.tmp, "w", encoding="ascii", newline="\n")

    def __call__(self, *fields):
        self.f.write(" ".join(str(v) for v in fields) + "\n")

    def close(self):
        self.f.close()
        os.replace(self.tmp, self.path)


def _series(o, s, with_extra, index):
    head = [s.name[:4] or "s", index, len(s.rows)]
    if with_extra:
        head.append(_g(s.extra))
    o(*head)
    for t, v in s.rows:
        o(_g(t), _g(v))


def write(p, prefix):
    """Writes the ten project files prefix + extension."""
    ne, nn, nr = len(p.tri), len(p.xy), len(p.segments)
    # Rivers.
    o = _Out(prefix + ".riv")
    o(nr)
    for k, s in enumerate(p.segments):
        down = s.down + 1 if s.down >= 0 else p.outlet_code
        c = p.seg_class[k]
        o(k + 1, s.from_node + 1, s.to_node + 1, down, s.left + 1,
          s.right + 1, c, c, c, 1, 0)
    r = p.river
    ncls = len(r["depth"])
    o("Shape", ncls)
    for k in range(ncls):
        o(k + 1, _g(r["depth"][k]), int(r["interpOrd"][k]), _g(r["coeff"][k]))
    o("Material", ncls)
    for k in range(ncls):
        o(k + 1, _g(r["Rough"][k]), _g(r["Cwr"][k]), _g(r["KsatH"][k]),
          _g(r["KsatV"][k]), _g(r["bedThick"][k]))
    o("IC", ncls)
    for k in range(ncls):
        o(k + 1, _g(r["stage"][k]))
    # One river boundary series; the outlet law of normal or critical depth
    # does not read it.
    o("BC", 1)
    end = p.para["EndTime"] / 1440 + 1
    o("out", 1, 2)
    o(0, 0)
    o(_g(end), 0)
    o("Res", 0)
    o.close()
    # Mesh.
    o = _Out(prefix + ".mesh")
    o(ne, nn)
    for e in range(ne):
        t, n = p.tri[e], p.nabr[e]
        o(e + 1, *(int(v) + 1 for v in t), *(int(v) + 1 for v in n))
    for k in range(nn):
        o(k + 1, _g(p.xy[k][0]), _g(p.xy[k][1]), _g(p.zmin[k]),
          _g(p.zmax[k]))
    o.close()
    # Attributes: edges on the catchment's divide carry no flow (code 0);
    # river edges get their codes from the model.
    a = p.att
    o = _Out(prefix + ".att")
    for e in range(ne):
        ic = a["ic"][e]
        st = int(a["station"][e]) + 1
        o(e + 1, int(a["soil"][e]), int(a["geol"][e]), int(a["lc"][e]),
          *(_g(v) for v in ic), st, st, st, st, st, 1, 1, 1, 1, 0, 0, 0,
          int(a["macropore"][e]))
    o.close()
    # Classes.
    o = _Out(prefix + ".soil")
    s = p.soil
    o(len(s["KsatV"]))
    for k in range(len(s["KsatV"])):
        o(k + 1, *(_g(s[n][k]) for n in ("KsatV", "ThetaS", "ThetaR", "infD",
                                         "Alpha", "Beta", "hAreaF",
                                         "macKsatV")))
    o.close()
    o = _Out(prefix + ".geol")
    g = p.geol
    o(len(g["KsatH"]))
    for k in range(len(g["KsatH"])):
        o(k + 1, *(_g(g[n][k]) for n in ("KsatH", "KsatV", "ThetaS",
                                         "ThetaR", "Alpha", "Beta", "vAreaF",
                                         "macKsatH", "macD")))
    o.close()
    o = _Out(prefix + ".lc")
    c = p.lc
    o(len(c["LAImax"]))
    for k in range(len(c["LAImax"])):
        o(k + 1, *(_g(c[n][k]) for n in ("LAImax", "Rmin", "Rs_ref",
                                         "Albedo", "VegFrac", "Rough",
                                         "RzD")))
    o.close()
    # Forcing.
    f = p.forcing
    groups = ["prep", "temp", "humidity", "wind", "rn", "g", "pressure",
              "lai", "rl", "meltf", "source"]
    o = _Out(prefix + ".forc")
    o(len(f["prep"]), len(f["temp"]))
    o(len(f["humidity"]), len(f["wind"]))
    o(len(f["rn"]), len(f["g"]))
    o(len(f["pressure"]), len(f["lai"]))
    o(len(f["meltf"]))
    o(len(f["source"]))
    for grp in groups:
        for k, s in enumerate(f[grp]):
            _series(o, s, grp in ("wind", "lai"), k + 1)
    o.close()
    o = _Out(prefix + ".ibc")
    o(0, 0)
    o.close()
    write_para(p, prefix)
    o = _Out(prefix + ".calib")
    for n in (5, 3, 3, 2, 3, 2, 3, 4, 2):
        o(*([1] * n))
    o.close()


def write_para(p, prefix):
    """The run-control file: every result on at the interval, output times
    q['spacing'] minutes apart, the initial state from the tables
    (init_type 1) or from prefix.init (2)."""
    q = p.para
    iv = q["interval"]
    o = _Out(prefix + ".para")
    o(0, 0)
    o(q.get("init_type", 1))
    o(1, 1, 1, 1)
    o(1, 1, 1)
    o(1, 1, 1)
    o(*([1] * 10))
    o(iv, iv, iv, iv)
    o(iv, iv, iv, iv)
    o(iv)
    o(2, q["SurfMode"], q["RivMode"])
    o(1)
    o(_g(q["abstol"]), _g(q["reltol"]))
    o(_g(q["InitStep"]), _g(q["MaxStep"]), _g(q["ETStep"]))
    o(0, _g(q["EndTime"]), 0)
    o(1, q.get("spacing", iv))
    o.close()
