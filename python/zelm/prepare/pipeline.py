"""The steps of preparation, from the DEM to a checked project."""

import os

import numpy as np

from . import classes, forcing, geometry, mesh as meshing, rivers, terrain
from . import writer
from .errors import PrepareError
from .units import plain


# The spin-up a preparation runs unless told otherwise: at most this many
# days of passes, and only for projects of at most so many elements.
SPIN_UP_DAYS = 120.0
SPIN_UP_MAX_ELEMENTS = 20000


def _positive(value, name):
    if value is not None and not value > 0:
        raise PrepareError(f"--{name}: {value:g}: expected a value above 0")


def _lonlat(grid, x, y):
    """Longitude and latitude of a point of the DEM, None where the system
    has none."""
    try:
        from pyproj import CRS, Transformer
        crs = CRS.from_wkt(grid.wkt)
        geo = crs.geodetic_crs
        if geo is None:
            return None
        tr = Transformer.from_crs(crs, geo, always_xy=True)
        lon, lat = tr.transform(x, y)
        if not (np.isfinite(lon) and np.isfinite(lat)):
            return None
        return float(lon), float(lat)
    except Exception:  # a local system without a datum
        return None


def _latitude(grid, x, y):
    ll = _lonlat(grid, x, y)
    return None if ll is None else ll[1]


def _coefficients(text, default, name):
    if text is None:
        return default
    try:
        a, b = (float(v) for v in text.split(","))
    except ValueError:
        raise PrepareError(f"--{name}: '{text}': expected two numbers, "
                           "COEFFICIENT,EXPONENT")
    if not (a > 0 and 0 <= b < 1.5):
        raise PrepareError(f"--{name}: '{text}': expected a coefficient "
                           "above 0 and an exponent from 0 to 1.5")
    return a, b


def _station_list(path):
    """Stations of a list file: (file, x, y) per row, files relative to the
    list."""
    import csv
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = [r for r in csv.reader(f) if any(c.strip() for c in r)]
    except OSError as err:
        raise PrepareError(f"{path}: cannot be read ({err.strerror})")
    head = [h.strip().lower() for h in rows[0]] if rows else []
    if not {"file", "x", "y"} <= set(head):
        raise PrepareError(f"{path}: expected columns file, x, y")
    base = os.path.dirname(os.path.abspath(path))
    out = []
    for n, r in enumerate(rows[1:], start=2):
        try:
            x = float(r[head.index("x")])
            y = float(r[head.index("y")])
        except (ValueError, IndexError):
            raise PrepareError(f"{path}: line {n}: expected a file and the "
                               "numbers x, y")
        f = r[head.index("file")].strip()
        out.append((os.path.join(base, f), x, y))
    if not out:
        raise PrepareError(f"{path}: expected at least one station")
    return out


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
    if not args.station and not args.stations:
        raise PrepareError("--station: expected at least one station file")
    prefix = str(args.out)
    outdir = os.path.dirname(prefix) or "."
    if not os.path.basename(prefix):
        raise PrepareError(f"--out: '{prefix}': expected DIR/NAME")

    # Everything the user gave is read before the long steps start.
    tables = {k: classes.read_table(k, getattr(args, f"{k}_table"))
              for k in ("soil", "geology", "landcover", "river")}
    listed = _station_list(args.stations) if args.stations else []
    stations_given = [forcing.parse_station_option(
        s, len(args.station) == 1 and not listed) for s in args.station]
    stations_given += listed
    stations = [forcing.read_station(*s) for s in stations_given]
    start = forcing.parse_start(args.start_date) if args.start_date else None
    start, days = forcing.span(stations, start, args.days)

    grid = terrain.read_dem(args.dem)
    cell = min(grid.dx, grid.dy)
    snap = args.snap_distance if args.snap_distance is not None else 5 * cell
    if not args.breach_depth > 0:
        raise PrepareError("--breach-depth: expected a depth above 0")
    ws = terrain.analyse(grid, outlet_xy, snap, threshold=args.channel_area,
                         method=args.condition, max_depth=args.breach_depth)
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
    out.write(f"catchment: {plain(area / 1e6, 4)} km2 "
              f"({int(ws.catchment.sum())} cells) upstream of "
              f"{plain(ox)},{plain(oy)}\n")
    inside = ws.catchment & np.isfinite(grid.z.ravel())
    change = ws.filled.ravel()[inside] - grid.z.ravel()[inside]
    flat_len, flat_run = terrain.channel_flats(ws)
    chan_len = sum(float(np.hypot(*np.diff(np.column_stack(
        grid.centre(np.array(r.cells))), axis=0).T).sum())
        for r in ws.reaches if len(r.cells) > 1)
    how = (f"{ws.breached} pit(s) breached through their dams (dams of at "
           f"most --breach-depth {args.breach_depth:g} m above the pit), the "
           "rest filled"
           if args.condition == "breach" else "depressions filled")
    raise_m = float(abs(max(change.max(), 0.0)))
    cut_m = float(abs(min(change.min(), 0.0)))
    out.write(f"conditioning: {how}; largest raise {raise_m:.2f} m, largest "
              f"cut {cut_m:.2f} m; "
              f"{flat_len:.0f} m of {chan_len:.0f} m of channel left level "
              f"(longest level stretch {flat_run:.0f} m)\n")
    edge = terrain.edge_cells(np.isfinite(grid.z)) & ws.catchment
    ex, ey = grid.centre(np.flatnonzero(edge))
    far = np.hypot(ex - ox, ey - oy) > snap + 2 * cell
    warn_xy = np.column_stack([ex[far], ey[far]])
    if far.any():
        out.write(f"warning: the catchment reaches the edge of the DEM (or "
                  f"cells without data) at {int(far.sum())} cells away from "
                  "the outlet: its divide may lie beyond them (first at "
                  f"{plain(ex[far][0])},{plain(ey[far][0])})\n")
    out.write(f"channels: {len(ws.reaches)} reaches, Strahler order up to "
              f"{max(r.order for r in ws.reaches)}, from {ws.threshold:g} m2 "
              "of contributing area\n")

    m = meshing.build(ws, max_area, chan_area, chan_dist, tol,
                      split_wedges=args.split_wedges)
    ne, nn = len(m.tri), len(m.xy)
    out.write(f"mesh: {ne} elements, {nn} nodes, {m.areas.sum() / 1e6:.6g} "
              f"km2, smallest angle {m.min_angle:.1f} degrees\n")
    if m.wedges_split:
        out.write(f"mesh: {m.wedges_split} element(s) with all their nodes "
                  "on channels split at their centres\n")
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
    # Channel nodes took the conditioned DEM along their cells, which can
    # lie above the hillslope nodes beside them (drained above all through
    # the DEM's own values there): those are raised to drain into the
    # channel, which keeps its bed. Then every element must drain too.
    on_channel = np.zeros(nn, dtype=bool)
    for s in net.segments:
        on_channel[[s.from_node, s.to_node]] = True
    drained, beside = meshing.drain_to(m.xy, m.tri, zmax, outlet_node,
                                       args.min_ground_slope,
                                       fixed=on_channel)
    if beside:
        out.write(f"terrain: {beside} node(s) below the channel they drain "
                  "into raised above it (at most "
                  f"{float((drained - zmax).max()):.2f} m)\n")
    zmax = drained
    banks = {e for s in net.segments for e in (s.left, s.right) if e >= 0}
    zmax = _drain_elements(m, zmax, banks, on_channel, args.min_ground_slope,
                           out)
    if net.lowered:
        worst = max(d for _, d in net.lowered)
        out.write(f"rivers: {len(net.segments)} segments; banks lowered at "
                  f"{len(net.lowered)} channel node(s) where the DEM rises "
                  f"downstream (at most {worst:.3f} m)\n")
    else:
        out.write(f"rivers: {len(net.segments)} segments\n")

    # River material by Strahler order (the river table); bankfull width
    # and depth from the contributing area (or the table's, by order).
    rt = tables["river"]
    keys = sorted(rt.keys)

    def row_of(order):
        fit = [k for k in keys if k <= order]
        return rt.row(fit[-1] if fit else keys[0])

    seg_area = rivers.segment_areas(m, ws, net) / 1e6  # km2
    mat_row = np.array([row_of(s.order) for s in net.segments], dtype=int)
    if args.channel_geometry == "order":
        width = rt.values["coeff"][mat_row]
        depth = rt.values["depth"][mat_row]
        shape = rt.values["interpOrd"][mat_row]
        source = f"by Strahler order from {rt.path}"
    else:
        if args.channel_table:
            table = geometry.read_area_table(args.channel_table)
            width, depth = table.lookup(seg_area)
            source = f"by area class from {table.path}"
        else:
            a, b = _coefficients(args.channel_width, geometry.BIEGER_2015[:2],
                                 "channel-width")
            c, f_ = _coefficients(args.channel_depth,
                                  geometry.BIEGER_2015[2:], "channel-depth")
            width = geometry.power_law(seg_area, a, b)
            depth = geometry.power_law(seg_area, c, f_)
            source = (f"width {a:g} A^{b:g}, depth {c:g} A^{f_:g} (A in "
                      "km2)")
        # Rounded to the centimetre: segments of nearly the same area
        # share a class.
        width = np.maximum(np.round(width, 2), 0.01)
        depth = np.maximum(np.round(depth, 2), 0.01)
        shape = np.ones(len(net.segments))
    # Depths never fall downstream, so the beds fall with the banks.
    for i, s in enumerate(net.segments):
        if s.down >= 0 and depth[s.down] < depth[i]:
            depth[s.down] = depth[i]
    combos = {}
    seg_class = []
    for i in range(len(net.segments)):
        key = (float(width[i]), float(depth[i]), int(shape[i]),
               int(mat_row[i]))
        seg_class.append(combos.setdefault(key, len(combos) + 1))
    river = {n: [] for n in rt.values}
    for (w, d, sh, row) in combos:
        for n in rt.values:
            river[n].append(float(rt.values[n][row]))
        river["coeff"][-1] = w
        river["depth"][-1] = d
        river["interpOrd"][-1] = sh
    # Bankfull discharge of every reach, at the slope of its banks.
    reach_rows = _reach_report(net, m.xy, zmax, width, depth, shape, seg_area,
                               rt.values["Rough"][mat_row])
    if reach_rows:
        q = [r["bankfull_m3s"] for r in reach_rows]
        top = reach_rows[-1]
        out.write(f"channel geometry: {source}; outlet reach "
                  f"{top['width_m']:.2f} m wide, {top['depth_m']:.2f} m deep "
                  f"at {plain(top['area_km2'], 3)} km2, bankfull "
                  f"{top['bankfull_m3s']:.3g} m3/s; bankfull discharge of "
                  f"the reaches from {min(q):.3g} to {max(q):.3g} m3/s "
                  f"({prefix}.channels.csv)\n")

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
        t = tables[kind]

        def label(row):  # 1-based table row -> "class 2 (sandy loam)"
            name = t.names[row - 1]
            return (f"class {t.keys[row - 1]}" +
                    (f" ({name})" if name else ""))

        given = getattr(args, kind) != parser_default(kind)
        if not given:
            out.write(f"{kind}: no --{kind} given: every element takes the "
                      f"default {label(int(rows[kind][0]))} of {t.path}\n")
        if fallback:
            common = np.bincount(rows[kind]).argmax()
            out.write(f"{kind}: {fallback} element(s) without a class in "
                      f"{source} take the most common one, "
                      f"{label(int(common))}\n")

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
    zmean = float(zmax[m.tri].mean())
    for st in stations:
        if not st.estimated_rn:
            continue
        px = float(cen[:, 0].mean()) if st.x is None else st.x
        py = float(cen[:, 1].mean()) if st.y is None else st.y
        ll = _lonlat(grid, px, py)
        if ll is None:
            raise PrepareError(
                f"{st.path}: holds no net radiation, and the DEM's "
                "coordinate system gives no latitude to estimate it from; "
                "expected a column 'net radiation' with its unit")
        rn = forcing.net_radiation_fao56(st.times, st.values["temp"],
                                         st.values["humidity"], ll[1], ll[0],
                                         zmean)
        st.values["rn"] = rn * 86400  # W/m2 -> J m-2 day-1
        out.write(f"stations: {st.path}: net radiation estimated as FAO-56 "
                  f"does (latitude {ll[1]:.3f}, mean "
                  f"{float(rn.mean()):.1f} W/m2)\n")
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

    # Output times one minute apart: every text line is the mean of its
    # interval.
    para = {"interval": args.output_interval, "spacing": 1,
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
    if reach_rows:
        _write_reaches(prefix + ".channels.csv", reach_rows)
    # The DEM's coordinate system stays with the project: the mesh's x and
    # y are in it, and the NetCDF results name it.
    with open(prefix + ".crs", "w", encoding="utf-8") as c:
        c.write(grid.wkt.strip() + "\n")
    out.write(f"wrote {prefix}.* ({ne} elements, {len(net.segments)} river "
              f"segments, {len(stations)} station(s), {days:g} days from "
              f"{start:%Y-%m-%dT%H:%M} UTC)\n")
    if not args.no_map:
        from .plot import draw_map
        draw_map(prefix + "-map.png", m, net, ws, zmax, warn_xy=warn_xy)
        out.write(f"wrote {prefix}-map.png\n")
    if args.no_spin_up:
        pass
    elif args.spin_up is None and ne > SPIN_UP_MAX_ELEMENTS:
        # Every pass of the spin-up runs the whole forcing: on a large mesh
        # a pass takes as long as a run, and the passes of a spin-up to
        # rest as long as a hundred runs.
        out.write(f"spin-up: skipped for {ne} elements (more than "
                  f"{SPIN_UP_MAX_ELEMENTS}: each pass of the forcing takes "
                  "as long as a run of it): the project starts from the "
                  "water table at --water-table-depth; --spin-up DAYS spins "
                  "it up, as does 'zelm --spin-up=DAYS "
                  f"{os.path.basename(prefix)}' in {outdir}\n")
    else:
        from .check import spin_up
        days_up = SPIN_UP_DAYS if args.spin_up is None else args.spin_up
        if not days_up > 0 or not args.spin_up_tolerance > 0:
            raise PrepareError("--spin-up, --spin-up-tolerance: expected "
                               "values above 0")
        line, written = spin_up(prefix, args.zelm, days_up,
                                args.spin_up_tolerance)
        out.write(line + "\n")
        if written:
            # The run starts from the state at rest.
            project.para["init_type"] = 2
            writer.write_para(project, prefix)
    if not args.no_check:
        from .check import check
        out.write(check(prefix, args.zelm) + "\n")
    return project


def _drain_elements(m, zmax, banks, fixed, slope, out):
    """Raises the nodes of elements lower than all their neighbours until
    every element drains to a channel (a few rounds: a raised node lifts
    the elements around it too); says how many and by how much."""
    before = len(meshing.hollow_elements(m.tri, m.nabr, zmax, banks))
    if not before:
        return zmax
    z, total, rounds = zmax, 0, 0
    while rounds < 10:
        z, raised, _ = meshing.drain_elements(m.xy, m.tri, m.nabr, z, banks,
                                              fixed, slope)
        total += raised
        rounds += 1
        if not raised:
            break
    left = len(meshing.hollow_elements(m.tri, m.nabr, z, banks))
    out.write(f"terrain: {before} element(s) lower than all their "
              f"neighbours drained to the channels ({total} node raise(s), "
              f"at most {float((z - zmax).max()):.2f} m)"
              + (f"; {left} left, whose only way out is a channel node"
                 if left else "") + "\n")
    return z


def parser_default(kind):
    from . import parser
    return parser().get_default(kind)


def _reach_report(net, xy, zmax, width, depth, shape, area, rough):
    """One row per reach (upstream first, the outlet reach last): order,
    contributing area at its end, bankfull width and depth, bank slope and
    the bankfull discharge at that slope."""
    by = {}
    for i, s in enumerate(net.segments):
        by.setdefault(s.reach, []).append(i)
    rows = []
    for k, segs in sorted(by.items(), key=lambda kv: kv[1][0]):
        first, last = segs[0], segs[-1]
        length = sum(float(np.hypot(*(xy[net.segments[i].to_node] -
                                      xy[net.segments[i].from_node])))
                     for i in segs)
        fall = (zmax[net.segments[first].from_node] -
                zmax[net.segments[last].to_node])
        slope = max(fall / length, 0.0) if length > 0 else 0.0
        rect = int(shape[last]) == 1
        q = geometry.bankfull_discharge(width[last], depth[last], slope,
                                        rough[last]) if rect else np.nan
        rows.append({"reach": len(rows) + 1,
                     "order": net.segments[last].order,
                     "segments": len(segs), "length_m": length,
                     "area_km2": float(area[last]),
                     "width_m": float(width[last]),
                     "depth_m": float(depth[last]), "slope": slope,
                     "bankfull_m3s": float(q)})
    return rows


def _write_reaches(path, rows):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("reach,order,segments,length [m],area [km2],width [m],"
                "depth [m],slope [-],bankfull discharge [m3/s]\n")
        for r in rows:
            f.write(f"{r['reach']},{r['order']},{r['segments']},"
                    f"{r['length_m']:.1f},{r['area_km2']:.4f},"
                    f"{r['width_m']:.2f},{r['depth_m']:.2f},"
                    f"{r['slope']:.6f},{r['bankfull_m3s']:.4g}\n")
    os.replace(tmp, path)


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
