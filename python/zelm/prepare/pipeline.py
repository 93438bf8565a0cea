"""The steps of preparation, from the DEM to a checked project."""

import os

import numpy as np

from . import classes, forcing, mesh as meshing, rivers, terrain, writer
from .errors import PrepareError


def _positive(value, name):
    if value is not None and not value > 0:
        raise PrepareError(f"--{name}: {value:g}: expected a value above 0")


def _latitude(grid, x, y):
    """Latitude of a point of the DEM, None where the system has none."""
    try:
        from pyproj import CRS, Transformer
        crs = CRS.from_wkt(grid.wkt)
        geo = crs.geodetic_crs
        if geo is None:
            return None
        tr = Transformer.from_crs(crs, geo, always_xy=True)
        lon, lat = tr.transform(x, y)
        return float(lat) if np.isfinite(lat) else None
    except Exception:  # a local system without a datum
        return None


def run(args, out):
    outlet_xy = _pair(args.outlet)
    for name in ("snap_distance", "channel_area", "max_area",
                 "channel_element_area", "channel_distance", "simplify",
                 "days", "wind_height", "reltol", "abstol"):
        v = getattr(args, name)
        if name == "snap_distance" and v is not None and v == 0:
            continue
        _positive(v, name.replace("_", "-"))
    if args.output_interval < 1:
        raise PrepareError("--output-interval: expected at least 1 minute")
    if not args.station:
        raise PrepareError("--station: expected at least one station file")
    prefix = str(args.out)
    outdir = os.path.dirname(prefix) or "."
    if not os.path.basename(prefix):
        raise PrepareError(f"--out: '{prefix}': expected DIR/NAME")

    # Everything the user gave is read before the long steps start.
    tables = {k: classes.read_table(k, getattr(args, f"{k}_table"))
              for k in ("soil", "geology", "landcover", "river")}
    stations_given = [forcing.parse_station_option(s, len(args.station) == 1)
                      for s in args.station]
    stations = [forcing.read_station(*s) for s in stations_given]
    start = forcing.parse_start(args.start_date) if args.start_date else None
    start, days = forcing.span(stations, start, args.days)

    grid = terrain.read_dem(args.dem)
    cell = min(grid.dx, grid.dy)
    snap = args.snap_distance if args.snap_distance is not None else 5 * cell
    ws = terrain.analyse(grid, outlet_xy, snap, threshold=args.channel_area)
    area = ws.area
    max_area = args.max_area or area / 500
    max_area = max(max_area, 2 * grid.cell_area)
    chan_area = args.channel_element_area or max_area / 4
    h = np.sqrt(4 * max_area / np.sqrt(3))
    chan_dist = args.channel_distance or 3 * h
    tol = args.simplify or max(cell, 0.2 * h)
    # Channels shorter than an element along them cannot be followed by
    # the mesh: prune them.
    ws.reaches = terrain.channel_network(
        ws.drainage, ws.catchment, ws.outlet, ws.threshold, grid,
        min_length=np.sqrt(4 * chan_area / np.sqrt(3)))
    ox, oy = grid.centre(ws.outlet)
    out.write(f"catchment: {area / 1e6:.6g} km2 ({int(ws.catchment.sum())} "
              f"cells) upstream of {float(ox):.2f},{float(oy):.2f}\n")
    edge = terrain.edge_cells(np.isfinite(grid.z)) & ws.catchment
    ex, ey = grid.centre(np.flatnonzero(edge))
    far = np.hypot(ex - ox, ey - oy) > snap + 2 * cell
    if far.any():
        out.write(f"warning: the catchment reaches the edge of the DEM (or "
                  f"cells without data) at {int(far.sum())} cells away from "
                  "the outlet: its divide may lie beyond them\n")
    out.write(f"channels: {len(ws.reaches)} reaches, Strahler order up to "
              f"{max(r.order for r in ws.reaches)}, from {ws.threshold:g} m2 "
              "of contributing area\n")

    m = meshing.build(ws, max_area, chan_area, chan_dist, tol)
    ne, nn = len(m.tri), len(m.xy)
    out.write(f"mesh: {ne} elements, {nn} nodes, {m.areas.sum() / 1e6:.6g} "
              f"km2, smallest angle {m.min_angle:.1f} degrees\n")
    if m.min_angle < args.min_angle:
        out.write(f"warning: smallest angle {m.min_angle:.1f} degrees is "
                  f"below --min-angle {args.min_angle:g} (sharp corners of "
                  "the outline or of channel junctions)\n")

    # Ground surface at the nodes from the DEM, drained to the outlet.
    gt = (grid.x0, grid.dx, 0.0, grid.y0, 0.0, -grid.dy)
    zmax = classes.sample((_nearest_filled(grid.z), None, gt, None),
                          m.xy[:, 0], m.xy[:, 1], bilinear=True)
    if not np.all(np.isfinite(zmax)):
        raise PrepareError("mesh: a node without an elevation (internal "
                           "error)")
    net = rivers.build(m, ws.reaches)
    outlet_node = next(s.to_node for s in net.segments if s.down < 0)
    zmax, raised = meshing.drain_to(m.xy, m.tri, zmax, outlet_node,
                                    args.min_ground_slope)
    if raised:
        out.write(f"terrain: {raised} node(s) raised out of hollows and "
                  "flats to drain to the outlet\n")
    zmax = rivers.channel_elevations(m, ws, zmax)
    zmax = rivers.make_beds_fall(net, m.xy, zmax, args.min_bed_slope)
    if net.lowered:
        worst = max(d for _, d in net.lowered)
        out.write(f"rivers: {len(net.segments)} segments; banks lowered at "
                  f"{len(net.lowered)} channel node(s) where the DEM rises "
                  f"downstream (at most {worst:.3f} m)\n")
    else:
        out.write(f"rivers: {len(net.segments)} segments\n")

    # River classes by Strahler order: one class per order present.
    rt = tables["river"]
    orders = sorted({s.order for s in net.segments})
    keys = sorted(rt.keys)

    def row_of(order):
        fit = [k for k in keys if k <= order]
        return rt.row(fit[-1] if fit else keys[0])

    cls_of = {o: i + 1 for i, o in enumerate(orders)}
    river = {n: [float(rt.values[n][row_of(o)]) for o in orders]
             for n in rt.values}
    seg_class = [cls_of[s.order] for s in net.segments]

    # Aquifer bottom.
    try:
        depth = np.full(nn, float(args.aquifer_depth))
    except ValueError:
        depth = classes.sample(classes.open_raster(args.aquifer_depth,
                                                   grid.wkt),
                               m.xy[:, 0], m.xy[:, 1], bilinear=True)
        if not np.all(np.isfinite(depth)):
            raise PrepareError(f"{args.aquifer_depth}: no depth at every "
                               "node of the mesh")
    deepest = max(river["depth"]) + max(river["bedThick"])
    chan_nodes = sorted({s.from_node for s in net.segments} |
                        {s.to_node for s in net.segments})
    low = depth[chan_nodes].min() if chan_nodes else depth.min()
    if not depth.min() > 0 or low <= deepest:
        raise PrepareError(
            f"--aquifer-depth: expected more than {deepest:g} m under the "
            "channels (bank-full depth and bed) and above 0 everywhere")
    zmin = zmax - depth

    # Classes per element.
    rows = {}
    for kind, source in (("soil", args.soil), ("geology", args.geology),
                       ("landcover", args.landcover)):
        rows[kind], fallback = classes.element_classes(
            source, tables[kind], m.xy, m.tri, grid.wkt, kind)
        if fallback:
            out.write(f"{kind}: {fallback} element(s) without a class in "
                      f"{source} take the most common one\n")

    # Initial state: a water table at the given depth below the ground
    # (never below the aquifer's middle), the unsaturated zone half full.
    ez_max = zmax[m.tri].mean(axis=1)
    ez_min = zmin[m.tri].mean(axis=1)
    thick = ez_max - ez_min
    sat = np.maximum(thick - args.water_table_depth, 0.5 * thick)
    unsat = 0.5 * (thick - sat)
    ic = np.column_stack([np.zeros(ne), np.zeros(ne), np.zeros(ne), unsat,
                          sat])

    # Forcing.
    cen = m.xy[m.tri].mean(axis=1)
    near = forcing.nearest_station(stations, cen[:, 0], cen[:, 1])
    lat = _latitude(grid, float(cen[:, 0].mean()), float(cen[:, 1].mean()))
    f = {k: [] for k in ("prep", "temp", "humidity", "wind", "rn", "g",
                         "pressure", "lai", "rl", "meltf", "source")}
    for k, st in enumerate(stations):
        for key in ("prep", "temp", "humidity", "rn"):
            f[key].append(writer.Series(f"{key[:2]}{k + 1}",
                                        forcing.series(st, key, start, days)))
        f["wind"].append(writer.Series(f"wd{k + 1}",
                                       forcing.series(st, "wind", start,
                                                      days),
                                       extra=args.wind_height))
    end = days + 1
    flat = np.array([[0.0, 0.0], [end, 0.0]])
    f["g"].append(writer.Series("g", flat))
    zmean = float(ez_max.mean())
    pres = 101325 * (1 - 2.25577e-5 * zmean) ** 5.25588
    f["pressure"].append(writer.Series("p", np.array([[0, pres],
                                                      [end, pres]])))
    f["source"].append(writer.Series("src", flat))
    melt = args.melt_factor / 1000 / 5
    f["meltf"].append(writer.Series("mf", np.array([[0, melt],
                                                    [end, melt]])))
    lt = tables["landcover"]
    nday = int(np.ceil(days)) + 1
    doy0 = start.timetuple().tm_yday - 1 + (start.hour * 60 +
                                            start.minute) / 1440
    frac = forcing.leaf_fraction(doy0 + np.arange(nday + 1),
                                 lat is not None and lat < 0)
    for k in range(len(lt.keys)):
        lai = lt.values["LAImin"][k] + (lt.values["LAImax"][k] -
                                        lt.values["LAImin"][k]) * frac
        f["lai"].append(writer.Series(
            f"la{k + 1}", np.column_stack([np.arange(nday + 1), lai]),
            extra=float(lt.values["ISFactor"][k])))
        rl = float(lt.values["RoughLength"][k])
        if rl >= args.wind_height:
            raise PrepareError(
                f"{lt.path}: class {lt.keys[k]}: RoughLength {rl:g} m is not "
                f"below the wind measurement height {args.wind_height:g} m")
        f["rl"].append(writer.Series(f"rl{k + 1}",
                                     np.array([[0, rl], [end, rl]])))

    para = {"interval": args.output_interval,
            "SurfMode": 1 if args.surface_mode == "kinematic" else 2,
            "RivMode": 2,
            "abstol": args.abstol, "reltol": args.reltol, "InitStep": 1, "MaxStep": 30,
            "ETStep": 60, "EndTime": round(days * 1440, 6)}
    st_tab, ge_tab = tables["soil"], tables["geology"]
    project = writer.Project(
        xy=m.xy, zmin=zmin, zmax=zmax, tri=m.tri, nabr=m.nabr,
        segments=net.segments, seg_class=seg_class, river=river,
        outlet_code=-3 if args.outlet_condition == "normal" else -4,
        att={"soil": rows["soil"], "geol": rows["geology"],
             "lc": rows["landcover"], "station": near, "ic": ic,
             "macropore": np.full(ne, 1 if args.macropores else 0)},
        soil=st_tab.values, geol=ge_tab.values, lc=lt.values, forcing=f,
        para=para)
    os.makedirs(outdir, exist_ok=True)
    writer.write(project, prefix)
    with open(prefix + ".start", "w", encoding="ascii") as s:
        s.write(start.strftime("%Y-%m-%dT%H:%M") + "\n")
    # The DEM's coordinate system stays with the project: the mesh's x and
    # y are in it, and the NetCDF results name it.
    with open(prefix + ".crs", "w", encoding="utf-8") as c:
        c.write(grid.wkt.strip() + "\n")
    out.write(f"wrote {prefix}.* ({ne} elements, {len(net.segments)} river "
              f"segments, {len(stations)} station(s), {days:g} days from "
              f"{start:%Y-%m-%dT%H:%M} UTC)\n")
    if not args.no_map:
        from .plot import draw_map
        draw_map(prefix + "-map.png", m, net, ws, zmax)
        out.write(f"wrote {prefix}-map.png\n")
    if not args.no_check:
        from .check import check
        out.write(check(prefix, args.zelm) + "\n")
    return project


def _nearest_filled(z):
    """The DEM with every cell without data given its nearest value, so that
    nodes on the catchment's outline next to such cells have a ground
    elevation."""
    from scipy import ndimage
    missing = ~np.isfinite(z)
    if not missing.any():
        return z
    idx = ndimage.distance_transform_edt(missing, return_distances=False,
                                         return_indices=True)
    return z[tuple(idx)]


def _pair(text):
    try:
        x, y = (float(v) for v in text.split(","))
    except ValueError:
        raise PrepareError(f"--outlet: '{text}': expected X,Y")
    return x, y
