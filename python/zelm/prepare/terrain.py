"""Terrain analysis of a DEM: filled surface, drainage, catchment, channels.

Everything works on whole arrays (numpy, scipy's compiled graph routines);
no Python loop runs over the cells of the raster:

- Pits are first breached (by default): each pit is drained by carving the
  least-cost path through its dam to the nearest lower ground, as long as
  no cell on the path has to be lowered by more than a largest depth; the
  pits that remain are filled.
- Depressions are filled to their spill level. The spill level of a cell is
  the lowest possible highest elevation on any path of neighbouring cells to
  the edge of the DEM, which is the largest elevation on the cell's path to
  the edge through the minimum spanning tree of the 8-neighbour grid (edge
  weight: the higher of its two cells). That is what a priority flood
  computes; the tree comes from scipy's compiled spanning-tree routine, the
  path maxima from pointer doubling.
- Each cell drains to its steepest lower neighbour (D8). Cells of a flat
  (filled depressions included) drain along the shortest path across the
  flat to its spill (multi-source Dijkstra from the flat's drains).
- Accumulation, the catchment and the topological order come from peeling
  the drainage tree one front of cells at a time.
- Channel cells are the cells of the catchment whose contributing area
  reaches a threshold; they form a tree, split into reaches at junctions,
  with Strahler orders.
"""

from dataclasses import dataclass, field

import numpy as np
from scipy import sparse
from scipy.sparse import csgraph

from .errors import PrepareError
from .units import plain

# Neighbour offsets (row, column) of the eight D8 directions.
D8 = np.array([(0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1), (-1, 0),
               (-1, 1)])
OUTSIDE = -1  # receiver of a cell that drains off the DEM
NONE = -2  # receiver of a cell without data


@dataclass
class Grid:
    """A north-up raster on cell centres, in a projected system (metres)."""

    z: np.ndarray  # elevation, NaN where the DEM has no data
    x0: float  # west edge
    y0: float  # north edge
    dx: float  # cell width
    dy: float  # cell height (positive)
    wkt: str = ""  # coordinate system

    @property
    def shape(self):
        return self.z.shape

    @property
    def cell_area(self):
        return self.dx * self.dy

    def centre(self, flat):
        """Plan coordinates of the centres of the cells with flat indices."""
        r, c = np.divmod(np.asarray(flat), self.shape[1])
        return self.x0 + (c + 0.5) * self.dx, self.y0 - (r + 0.5) * self.dy

    def cell_of(self, x, y):
        """Row and column of the cell holding a point (may lie outside)."""
        c = int(np.floor((x - self.x0) / self.dx))
        r = int(np.floor((self.y0 - y) / self.dy))
        return r, c

    def transform(self):
        from affine import Affine
        return Affine(self.dx, 0, self.x0, 0, -self.dy, self.y0)


# The largest DEM read (8 bytes a cell as it is analysed) and the range of
# elevations any terrain has: the deepest dry depression lies 430 m below
# the sea, the highest summit 8 849 m above it.
MAX_DEM_CELLS = 100_000_000
MIN_ELEVATION, MAX_ELEVATION = -500.0, 9000.0


def read_dem(path):
    """Reads a DEM with GDAL; refuses what the analysis cannot use."""
    from osgeo import gdal
    gdal.UseExceptions()
    try:
        ds = gdal.Open(str(path))
    except RuntimeError:
        ds = None
    if ds is None:
        raise PrepareError(f"{path}: cannot be read as a raster")
    srs = ds.GetSpatialRef()
    if srs is None:
        raise PrepareError(
            f"{path}: has no coordinate system; expected a projected "
            "coordinate system in metres")
    if srs.IsGeographic():
        raise PrepareError(
            f"{path}: is in a geographic coordinate system (degrees); "
            "reproject it to a projected coordinate system in metres, "
            f"{utm_zone_hint(ds)}")
    if not srs.IsProjected() and not srs.IsLocal():
        raise PrepareError(
            f"{path}: coordinate system is not projected; expected a "
            "projected coordinate system in metres")
    if abs(srs.GetLinearUnits() - 1.0) > 1e-9:
        raise PrepareError(
            f"{path}: linear unit is {srs.GetLinearUnitsName()}; expected "
            "metres")
    gt = ds.GetGeoTransform()
    if gt[2] != 0 or gt[4] != 0:
        raise PrepareError(
            f"{path}: raster is rotated; expected a north-up raster")
    band = ds.GetRasterBand(1)
    nx, ny = ds.RasterXSize, ds.RasterYSize
    if nx * ny > MAX_DEM_CELLS:
        raise PrepareError(
            f"{path}: size: expected at most {MAX_DEM_CELLS:,} cells, found "
            f"{nx:,} x {ny:,}; clip the DEM to the catchment or resample it "
            "coarser")
    try:
        z = band.ReadAsArray().astype(np.float64)
    except MemoryError:
        raise PrepareError(
            f"{path}: size: {nx:,} x {ny:,} cells do not fit in memory; clip "
            "the DEM to the catchment or resample it coarser") from None
    nodata = band.GetNoDataValue()
    if nodata is not None:
        z[z == nodata] = np.nan
    z[~np.isfinite(z)] = np.nan
    # Elevations no terrain has (a fill value left without a nodata flag,
    # a corrupt cell) would carve the catchment or raise a wall in it.
    bad = np.isfinite(z) & ((z < MIN_ELEVATION) | (z > MAX_ELEVATION))
    if bad.any():
        r, c = (int(v) for v in np.argwhere(bad)[0])
        raise PrepareError(
            f"{path}: elevation of the cell in row {r + 1}, column {c + 1}: "
            f"expected {MIN_ELEVATION:g} to {MAX_ELEVATION:g} m, found "
            f"{z[r, c]:g} ({int(bad.sum())} such cells; mark them as the "
            "raster's nodata value)")
    dx, dy = gt[1], gt[5]
    x0, y0 = gt[0], gt[3]
    if dx < 0:
        z = z[:, ::-1]
        x0, dx = x0 + dx * z.shape[1], -dx
    if dy > 0:
        z = z[::-1, :]
        y0, dy = y0 + dy * z.shape[0], -dy
    if min(z.shape) < 3 or not np.isfinite(z).any():
        raise PrepareError(
            f"{path}: expected at least 3 x 3 cells with elevations")
    wkt = srs.ExportToWkt()
    del ds
    return Grid(z=z, x0=x0, y0=y0, dx=dx, dy=-dy, wkt=wkt)


def utm_zone(lon, lat):
    """The UTM zone of a place: (zone number, 'N' or 'S', EPSG code of the
    zone on WGS 84)."""
    zone = int(np.floor((lon + 180) / 6)) % 60 + 1
    north = lat >= 0
    return zone, "N" if north else "S", (32600 if north else 32700) + zone


def utm_zone_hint(ds):
    """Which UTM zone fits a raster in degrees, named as a reprojection
    command would take it."""
    gt = ds.GetGeoTransform()
    x = gt[0] + gt[1] * ds.RasterXSize / 2 + gt[2] * ds.RasterYSize / 2
    y = gt[3] + gt[4] * ds.RasterXSize / 2 + gt[5] * ds.RasterYSize / 2
    srs = ds.GetSpatialRef()
    try:  # axis order as the geotransform holds it: x is longitude
        from osgeo import osr
        srs = srs.Clone()
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        wgs = osr.SpatialReference()
        wgs.ImportFromEPSG(4326)
        wgs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        lon, lat, _ = osr.CoordinateTransformation(srs, wgs).TransformPoint(
            x, y)
    except Exception:  # a datum GDAL cannot transform: the raster's own
        lon, lat = x, y
    if not (-180 <= lon <= 360 and -90 <= lat <= 90):
        return "e.g. the UTM zone of the area"
    zone, hemi, epsg = utm_zone((lon + 180) % 360 - 180, lat)
    return (f"here UTM zone {zone}{hemi} (EPSG:{epsg}; gdalwarp -t_srs "
            f"EPSG:{epsg} -r bilinear)")


def _neighbour_pairs(shape, valid):
    """Flat indices (a, b, k) of valid neighbour pairs, one per pair: b is
    the neighbour of a in D8 direction k, for the four directions E, SE, S,
    SW (the other four are the same pairs reversed)."""
    nr, nc = shape
    idx = np.arange(nr * nc).reshape(shape)
    out_a, out_b, out_k = [], [], []
    for k in range(4):
        di, dj = D8[k]
        a = idx[max(0, -di):nr - max(0, di), max(0, -dj):nc - max(0, dj)]
        b = idx[max(0, di):nr - max(0, -di) or None,
                max(0, dj):nc - max(0, -dj) or None]
        a = a.ravel()
        b = b.ravel()
        keep = valid[a] & valid[b]
        out_a.append(a[keep])
        out_b.append(b[keep])
        out_k.append(np.full(int(keep.sum()), k))
    return np.concatenate(out_a), np.concatenate(out_b), np.concatenate(out_k)


def edge_cells(valid):
    """Valid cells on the DEM's edge or next to a cell without data."""
    from scipy import ndimage
    padded = np.pad(~valid, 1, constant_values=True)
    near = ndimage.binary_dilation(padded, structure=np.ones((3, 3)))
    return (near[1:-1, 1:-1] & valid).ravel()


def fill_depressions(z):
    """Raises every cell to its spill level; returns the filled copy."""
    shape = z.shape
    n = z.size
    zf = z.ravel()
    valid = np.isfinite(zf)
    lo = np.nanmin(zf)
    # Weights must be positive: a zero weight is no edge for the tree.
    w = np.where(valid, zf - lo + 1.0, 0.0)
    a, b, _ = _neighbour_pairs(shape, valid)
    edge = np.flatnonzero(edge_cells(valid.reshape(shape)))
    root = n
    rows = np.concatenate([a, np.full(edge.size, root)])
    cols = np.concatenate([b, edge])
    data = np.concatenate([np.maximum(w[a], w[b]), w[edge]])
    graph = sparse.csr_matrix((data, (rows, cols)), shape=(n + 1, n + 1))
    tree = csgraph.minimum_spanning_tree(graph)
    _, pred = csgraph.breadth_first_order(tree, root, directed=False,
                                          return_predecessors=True)
    pred = pred[:n]
    ptr = np.where((pred >= 0) & (pred < n), pred, np.arange(n))
    level = np.where(valid, zf, np.nan)
    # Pointer doubling: after step k, level holds the largest elevation on
    # the first 2^k cells of the path to the edge.
    while True:
        nxt = ptr[ptr]
        level = np.fmax(level, level[ptr])
        if np.array_equal(nxt, ptr):
            break
        ptr = nxt
    level[~valid] = np.nan
    return level.reshape(shape)


def breach_depressions(z, dx, dy, max_depth, max_cells=20000):
    """Carves every pit of the DEM through its dam where the dam rises no
    more than max_depth above the pit; returns the carved copy and the
    number of pits breached.

    A pit is a cell (or a level group of cells) without a lower neighbour
    away from the DEM's edge. From each pit, lowest first, a least-cost
    search (Dijkstra; entering a cell costs its height above the pit)
    through cells at most max_depth above the pit finds the nearest cell
    below the pit, or the DEM's edge. The path is then cut to fall evenly
    from the pit to that cell (so a cut may reach below the pit where the
    lower ground is lower still), and the pit drains along the course a
    stream would have cut, instead of a lake being filled behind the dam. A
    pit
    whose dam is too high (no such path within max_cells cells searched)
    is left for the fill.
    """
    import heapq
    from scipy import ndimage
    out = np.array(z, dtype=np.float64, copy=True)
    nr, nc = out.shape
    valid = np.isfinite(out)
    edge = edge_cells(valid).reshape(out.shape)
    pad = np.pad(out, 1, constant_values=np.inf)
    lower = np.zeros(out.shape, dtype=bool)
    for di, dj in D8:
        nb = pad[1 + di:1 + di + nr, 1 + dj:1 + dj + nc]
        lower |= nb < out
    pits = valid & ~lower & ~edge
    labels, count = ndimage.label(pits, structure=np.ones((3, 3)))
    if count == 0:
        return out, 0
    first = ndimage.minimum_position(out, labels, range(1, count + 1))
    first.sort(key=lambda rc: out[rc])
    step = [float(np.hypot(di * dy, dj * dx)) for di, dj in D8]
    breached = 0
    for r0, c0 in first:
        level = out[r0, c0]
        # The pit may have been drained by an earlier cut.
        if not all(out[r0 + di, c0 + dj] >= level for di, dj in D8
                   if 0 <= r0 + di < nr and 0 <= c0 + dj < nc and
                   valid[r0 + di, c0 + dj]):
            continue
        cost = {(r0, c0): 0.0}
        prev = {}
        heap = [(0.0, r0, c0)]
        target = None
        seen = 0
        while heap and seen < max_cells:
            d, r, c = heapq.heappop(heap)
            if d > cost.get((r, c), np.inf):
                continue
            seen += 1
            if (r, c) != (r0, c0) and (out[r, c] < level or edge[r, c]):
                target = (r, c)
                break
            for k, (di, dj) in enumerate(D8):
                rr, cc = r + di, c + dj
                if not (0 <= rr < nr and 0 <= cc < nc) or not valid[rr, cc]:
                    continue
                rise = out[rr, cc] - level
                if rise > max_depth:
                    continue
                nd = d + max(rise, 0.0) * step[k]
                if nd < cost.get((rr, cc), np.inf):
                    cost[(rr, cc)] = nd
                    prev[(rr, cc)] = (r, c)
                    heapq.heappush(heap, (nd, rr, cc))
        if target is None:
            continue
        path = [target]
        while path[-1] != (r0, c0):
            path.append(prev[path[-1]])
        path.reverse()  # pit first, target last
        n = len(path) - 1
        end = min(out[target], level)
        if out[target] >= level:  # an edge cell as high as the pit
            end = level - 1e-3 * n
            out[target] = end
        for i, (r, c) in enumerate(path[1:-1], start=1):
            out[r, c] = min(out[r, c], level - (level - end) * i / n)
        breached += 1
    return out, breached


def condition(z, dx, dy, method="breach", max_depth=10.0):
    """The DEM made to drain: pits breached (method 'breach') within
    max_depth, then what remains filled to its spill level. Returns the
    conditioned surface and the number of pits breached."""
    breached = 0
    if method == "breach":
        z, breached = breach_depressions(z, dx, dy, max_depth)
    return fill_depressions(z), breached


def flow_directions(filled, dx, dy):
    """Receiver (flat index) of every cell: OUTSIDE where it drains off the
    DEM, NONE where it has no data."""
    shape = filled.shape
    nr, nc = shape
    n = filled.size
    zf = filled.ravel()
    valid = np.isfinite(zf)
    pad = np.pad(filled, 1, constant_values=np.nan)
    best = np.zeros(shape)
    recv = np.full(shape, NONE, dtype=np.int64)
    rows, cols = np.mgrid[0:nr, 0:nc]
    for di, dj in D8:
        nb = pad[1 + di:1 + di + nr, 1 + dj:1 + dj + nc]
        slope = (filled - nb) / np.hypot(di * dy, dj * dx)
        better = np.isfinite(slope) & (slope > best)
        best[better] = slope[better]
        recv[better] = ((rows + di) * nc + cols + dj)[better]
    recv = recv.ravel()
    edge = edge_cells(valid.reshape(shape))
    flat = valid & (recv == NONE)
    # A flat cell on the edge of the DEM drains off it.
    recv[flat & edge] = OUTSIDE
    flat &= ~edge
    if flat.any():
        # Across flats: shortest path to a cell of the same level that drains
        # (downhill or off the DEM). Edges point from the drain side into
        # the flat, so a cell's predecessor is its receiver.
        a, b, k = _neighbour_pairs(shape, valid)
        same = zf[a] == zf[b]
        a, b, k = a[same], b[same], k[same]
        length = np.hypot(D8[k, 0] * dy, D8[k, 1] * dx)
        src = np.concatenate([a[flat[b]], b[flat[a]]])
        dst = np.concatenate([b[flat[b]], a[flat[a]]])
        wgt = np.concatenate([length[flat[b]], length[flat[a]]])
        drains = np.unique(src[~flat[src]])
        if drains.size:
            graph = sparse.csr_matrix((wgt, (src, dst)), shape=(n, n))
            _, pred, _ = csgraph.dijkstra(graph, directed=True, indices=drains,
                                       min_only=True, return_predecessors=True)
            reached = flat & (pred >= 0)
            recv[reached] = pred[reached]
            flat &= ~reached
        # A flat that no drain reaches cannot exist in a filled surface; if
        # it ever did, its cells would leave the DEM.
        recv[flat] = OUTSIDE
    return recv


@dataclass
class Drainage:
    recv: np.ndarray  # receivers (flat indices, OUTSIDE, NONE)
    fronts: list  # cells in topological order, front by front
    acc: np.ndarray  # contributing area of every cell, m2


def accumulate(recv, cell_area):
    """Contributing area by peeling the drainage tree from its sources."""
    n = recv.size
    valid = recv != NONE
    down = recv >= 0
    indeg = np.bincount(recv[down], minlength=n)
    acc = np.where(valid, float(cell_area), 0.0)
    front = np.flatnonzero(valid & (indeg == 0))
    fronts = []
    done = 0
    while front.size:
        fronts.append(front)
        done += front.size
        f = front[down[front]]
        r = recv[f]
        np.add.at(acc, r, acc[f])
        np.subtract.at(indeg, r, 1)
        front = np.unique(r[indeg[r] == 0])
    if done != int(valid.sum()):
        raise PrepareError("DEM: the drainage has a loop (internal error)")
    return Drainage(recv=recv, fronts=fronts, acc=acc)


def upstream_mask(drainage, outlet):
    """Cells that drain through the cell `outlet` (itself included)."""
    recv = drainage.recv
    inside = np.zeros(recv.size, dtype=bool)
    inside[outlet] = True
    for front in reversed(drainage.fronts):
        f = front[recv[front] >= 0]
        f = f[f != outlet]
        inside[f] = inside[recv[f]]
    return inside


def snap_outlet(grid, drainage, x, y, distance):
    """The cell of highest accumulation within `distance` of (x, y)."""
    nr, nc = grid.shape
    xmax = grid.x0 + nc * grid.dx
    ymin = grid.y0 - nr * grid.dy
    if not (grid.x0 <= x <= xmax and ymin <= y <= grid.y0):
        raise PrepareError(
            f"--outlet: {plain(x)},{plain(y)} lies outside the DEM (x "
            f"{plain(grid.x0)} to {plain(xmax)}, y {plain(ymin)} to "
            f"{plain(grid.y0)})")
    r0, c0 = grid.cell_of(x, y)
    r0, c0 = min(max(r0, 0), nr - 1), min(max(c0, 0), nc - 1)
    reach_r = int(np.ceil(distance / grid.dy))
    reach_c = int(np.ceil(distance / grid.dx))
    rs = np.arange(max(0, r0 - reach_r), min(nr, r0 + reach_r + 1))
    cs = np.arange(max(0, c0 - reach_c), min(nc, c0 + reach_c + 1))
    rr, cc = np.meshgrid(rs, cs, indexing="ij")
    flat = (rr * nc + cc).ravel()
    px, py = grid.centre(flat)
    near = np.hypot(px - x, py - y) <= max(distance, 0.0)
    near |= flat == r0 * nc + c0
    flat = flat[near & (drainage.recv[flat] != NONE)]
    if flat.size == 0:
        raise PrepareError(
            f"--outlet: {plain(x)},{plain(y)} has no elevation data within "
            f"{plain(distance)} m")
    return int(flat[np.argmax(drainage.acc[flat])])


@dataclass
class Reach:
    """A channel between junctions: cells from upstream to downstream; the
    last cell is the first of the downstream reach (or the outlet)."""

    cells: list
    order: int
    down: int = -1  # index of the downstream reach, -1 at the outlet
    up: list = field(default_factory=list)


@dataclass
class Watershed:
    grid: Grid
    filled: np.ndarray
    drainage: Drainage
    outlet: int  # flat index of the outlet cell
    catchment: np.ndarray  # bool per cell (flat)
    threshold: float  # contributing area where channels begin, m2
    reaches: list  # Reach, the outlet reach first
    breached: int = 0  # pits carved through their dams

    @property
    def area(self):
        return float(self.catchment.sum()) * self.grid.cell_area


def channel_network(drainage, catchment, outlet, threshold, grid=None,
                    min_length=0.0):
    """Reaches of the channel cells, outlet reach first, with Strahler
    orders.

    Source reaches the mesh cannot follow are pruned, repeatedly: those
    shorter than min_length (metres along their cells, the cell of the
    junction they join included), and those that run beside another
    channel, closer than half min_length (and than a cell and a half) for
    most of their course (D8 traces two neighbouring lines of cells down a
    broad valley floor). A
    junction left with one branch joins its two reaches.
    """
    from scipy.spatial import cKDTree
    chan = catchment & (drainage.acc >= threshold)
    chan[outlet] = True
    while True:
        reaches = _reaches(drainage, chan, outlet)
        if grid is None or min_length <= 0:
            return reaches
        short, beside = [], []
        cells = np.flatnonzero(chan)
        for r in reaches:
            if r.up or r.down < 0:
                continue
            x, y = grid.centre(np.array(r.cells))
            if np.hypot(np.diff(x), np.diff(y)).sum() < min_length:
                short.extend(r.cells[:-1])
                continue
            own = np.isin(cells, r.cells[:-1])
            others = cells[~own]
            if others.size == 0:
                continue
            ox, oy = grid.centre(others)
            dist, _ = cKDTree(np.column_stack([ox, oy])).query(
                np.column_stack([x[:-1], y[:-1]]))
            if np.median(dist) < max(0.5 * min_length,
                                     1.5 * max(grid.dx, grid.dy)):
                beside.append((float(drainage.acc[r.cells[-2]]), r.cells))
        if short:
            chan[short] = False
        elif beside:
            # One at a time, the smaller first: of two reaches side by
            # side, the other one stays.
            chan[min(beside)[1][:-1]] = False
        else:
            return reaches


def _reaches(drainage, chan, outlet):
    recv = drainage.recv
    cells = np.flatnonzero(chan)
    rank = np.empty(recv.size, dtype=np.int64)
    for k, front in enumerate(drainage.fronts):
        rank[front] = k
    # Topological order: every cell before the cell it drains to.
    cells = [int(c) for c in cells[np.argsort(rank[cells], kind="stable")]]
    donors = {c: [] for c in cells}
    for c in cells:
        if c != outlet:
            donors[int(recv[c])].append(c)
    order = {}
    for c in cells:
        d = donors[c]
        if not d:
            order[c] = 1
        else:
            top = max(order[u] for u in d)
            order[c] = top + 1 if sum(order[u] == top for u in d) > 1 else top
    junctions = {c for c in cells if len(donors[c]) > 1}
    openers = [c for c in cells if not donors[c] or c in junctions]
    reach_of = {}
    reaches = []
    for s in openers:
        path = [s]
        c = s
        while c != outlet:
            c = int(recv[c])
            path.append(c)
            if c in junctions:
                break
        reach_of[s] = len(reaches)
        reaches.append(Reach(cells=path, order=order[s]))
    for r in reaches:
        last = r.cells[-1]
        if len(r.cells) > 1 and last in reach_of:
            r.down = reach_of[last]
            reaches[r.down].up.append(reach_of[r.cells[0]])
    # Depth first from the outlet reach; renumber the links.
    # The outlet reach ends at the outlet; where the outlet is a junction it
    # is the outlet cell alone, and the meshing extends it to the boundary.
    root = reach_of.get(outlet)
    if root is None:
        root = next(k for k, r in enumerate(reaches) if r.cells[-1] == outlet)
    seq, stack = [], [root]
    while stack:
        k = stack.pop()
        seq.append(k)
        stack.extend(reversed(reaches[k].up))
    new = {k: i for i, k in enumerate(seq)}
    out = [Reach(cells=reaches[k].cells, order=reaches[k].order,
                 down=new[reaches[k].down] if reaches[k].down >= 0 else -1)
           for k in seq]
    for i, r in enumerate(out):
        if r.down >= 0:
            out[r.down].up.append(i)
    return out


def analyse(grid, outlet_xy, snap_distance, threshold=None,
            threshold_fraction=0.02, min_cells=10, method="breach",
            max_depth=10.0):
    """Terrain analysis from the DEM to the channel network."""
    filled, breached = condition(grid.z, grid.dx, grid.dy, method, max_depth)
    recv = flow_directions(filled, grid.dx, grid.dy)
    drainage = accumulate(recv, grid.cell_area)
    outlet = snap_outlet(grid, drainage, outlet_xy[0], outlet_xy[1],
                         snap_distance)
    catchment = upstream_mask(drainage, outlet)
    ncells = int(catchment.sum())
    if ncells < min_cells:
        x, y = grid.centre(outlet)
        raise PrepareError(
            f"--outlet: the catchment upstream of {plain(x)},{plain(y)} "
            f"holds {ncells} cell(s) of the DEM; expected at least "
            f"{min_cells} (is the outlet on a ridge or off the valley? "
            "--snap-distance widens the search for the valley)")
    area = ncells * grid.cell_area
    if threshold is None:
        threshold = threshold_fraction * area
    if drainage.acc[outlet] < threshold:
        raise PrepareError(
            f"--channel-area: {plain(threshold)} m2 exceeds the catchment's "
            f"area {plain(area)} m2; expected a smaller contributing area "
            "for channels")
    reaches = channel_network(drainage, catchment, outlet, threshold)
    return Watershed(grid=grid, filled=filled, drainage=drainage,
                     outlet=outlet, catchment=catchment, threshold=threshold,
                     reaches=reaches, breached=breached)


def channel_flats(ws, reaches=None):
    """Channel length (m) that the conditioned surface leaves level, in
    all and the longest level stretch of one reach: the cells of each reach
    that do not fall to the next."""
    grid = ws.grid
    z = ws.filled.ravel()
    total, longest = 0.0, 0.0
    for r in ws.reaches if reaches is None else reaches:
        cells = np.array(r.cells)
        if cells.size < 2:
            continue
        x, y = grid.centre(cells)
        step = np.hypot(np.diff(x), np.diff(y))
        level = z[cells[1:]] >= z[cells[:-1]]
        total += float(step[level].sum())
        run = 0.0
        for s, lv in zip(step, level):
            run = run + s if lv else 0.0
            longest = max(longest, run)
    return total, longest
