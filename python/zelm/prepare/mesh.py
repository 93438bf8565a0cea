"""The triangular mesh of a catchment, with its channels on element edges.

The catchment's outline (simplified) is the domain boundary and the
channels (simplified) are embedded lines, so every channel runs along
element edges. A size field makes elements finer near the channels.
Triangles are counter-clockwise, numbered along a Hilbert curve through
their centroids (neighbouring elements get nearby numbers), nodes in the
order the elements first use them, and neighbours are found across the
edge opposite each vertex.
"""

from dataclasses import dataclass

import numpy as np

from .errors import PrepareError


@dataclass
class Mesh:
    xy: np.ndarray  # node positions (n, 2)
    tri: np.ndarray  # 0-based nodes of each element, counter-clockwise
    nabr: np.ndarray  # 0-based element across the edge opposite each
    # vertex, -1 on the domain boundary
    channels: list  # per reach: 0-based mesh nodes from upstream down
    boundary: object  # shapely Polygon of the domain
    min_angle: float  # smallest interior angle, degrees
    wedges_split: int = 0  # elements between channels split at their centre

    @property
    def areas(self):
        return triangle_areas(self.xy, self.tri)


def triangle_areas(xy, tri):
    p0, p1, p2 = xy[tri[:, 0]], xy[tri[:, 1]], xy[tri[:, 2]]
    return 0.5 * ((p2[:, 1] - p0[:, 1]) * (p1[:, 0] - p0[:, 0]) -
                  (p2[:, 0] - p0[:, 0]) * (p1[:, 1] - p0[:, 1]))


def triangle_angles(xy, tri):
    """Interior angles (degrees) of every triangle, (n, 3)."""
    out = np.empty(tri.shape)
    for v in range(3):
        a = xy[tri[:, v]]
        b = xy[tri[:, (v + 1) % 3]]
        c = xy[tri[:, (v + 2) % 3]]
        u, w = b - a, c - a
        cosang = (u * w).sum(1) / (np.hypot(*u.T) * np.hypot(*w.T))
        out[:, v] = np.degrees(np.arccos(np.clip(cosang, -1, 1)))
    return out


def catchment_polygon(grid, catchment):
    """Outline of the catchment cells as one polygon without holes.

    D8 drainage links cells diagonally; a link that is only diagonal would
    split the outline, so the cell beside such a link joins the catchment.
    """
    from rasterio import features
    from scipy import ndimage
    from shapely.geometry import Polygon, shape

    mask = catchment.reshape(grid.shape).copy()
    while True:
        a, b = mask[:-1, :-1], mask[1:, 1:]
        c, d = mask[:-1, 1:], mask[1:, :-1]
        diag = a & b & ~c & ~d
        anti = c & d & ~a & ~b
        if not diag.any() and not anti.any():
            break
        mask[:-1, 1:] |= diag
        mask[1:, 1:] |= anti
    mask = ndimage.binary_fill_holes(mask)
    labels, count = ndimage.label(mask)
    if count > 1:
        sizes = ndimage.sum(mask, labels, range(1, count + 1))
        mask = labels == 1 + int(np.argmax(sizes))
    shapes = [shape(g) for g, v in features.shapes(
        mask.astype(np.uint8), mask=mask, transform=grid.transform(),
        connectivity=4) if v == 1]
    poly = max(shapes, key=lambda p: p.area)
    return Polygon(poly.exterior), mask.ravel()


def channel_courses(channels, inside, shape):
    """The cells a channel's line runs through, from upstream down: a
    channel (flat cell indices in `channels`) that steps diagonally passes
    through the corner the four cells share, and where one of the two cells
    beside the step lies outside the catchment (`inside`, flat mask of the
    outline's cells) that corner is on the outline, which the channel would
    touch. Such a step goes through the cell beside it that lies inside
    instead, along the cells' sides."""
    nc = shape[1]
    out = []
    for cells in channels:
        course = [int(cells[0])]
        for a, b in zip(cells[:-1], cells[1:]):
            (ra, ca), (rb, cb) = divmod(int(a), nc), divmod(int(b), nc)
            if ra != rb and ca != cb:
                side = (ra * nc + cb, rb * nc + ca)
                held = [inside[c] for c in side]
                if not all(held) and any(held):
                    course.append(side[0] if held[0] else side[1])
            course.append(int(b))
        out.append(course)
    return out


def _hilbert_index(x, y, bits=16):
    """Position along a Hilbert curve of points scaled to [0, 1)."""
    n = 1 << bits
    xi = np.minimum((x * n).astype(np.int64), n - 1)
    yi = np.minimum((y * n).astype(np.int64), n - 1)
    d = np.zeros_like(xi)
    s = n >> 1
    while s > 0:
        rx = ((xi & s) > 0).astype(np.int64)
        ry = ((yi & s) > 0).astype(np.int64)
        d += s * s * ((3 * rx) ^ ry)
        # Rotate the quadrant.
        flip = ry == 0
        swap_x = np.where(flip & (rx == 1), n - 1 - xi, xi)
        swap_y = np.where(flip & (rx == 1), n - 1 - yi, yi)
        xi = np.where(flip, swap_y, swap_x)
        yi = np.where(flip, swap_x, swap_y)
        s >>= 1
    return d


def neighbours(tri):
    """Element across the edge opposite each vertex, -1 on the boundary.

    Raises when an edge is shared by more than two elements.
    """
    ne = tri.shape[0]
    a = np.concatenate([tri[:, 1], tri[:, 2], tri[:, 0]])
    b = np.concatenate([tri[:, 2], tri[:, 0], tri[:, 1]])
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    key = lo.astype(np.int64) * (int(tri.max()) + 1) + hi
    owner = np.tile(np.arange(ne), 3)
    slot = np.repeat(np.arange(3), ne)
    order = np.argsort(key, kind="stable")
    ks = key[order]
    nabr = np.full((ne, 3), -1, dtype=np.int64)
    same = np.flatnonzero(ks[1:] == ks[:-1])
    if same.size and np.any(np.diff(same) == 1):
        raise PrepareError("mesh: an edge is shared by more than two "
                           "elements (internal error)")
    i, j = order[same], order[same + 1]
    nabr[owner[i], slot[i]] = owner[j]
    nabr[owner[j], slot[j]] = owner[i]
    return nabr


def order_for_locality(xy, tri):
    """Elements along a Hilbert curve, nodes in order of first use."""
    c = xy[tri].mean(axis=1)
    lo = c.min(axis=0)
    span = max(float((c.max(axis=0) - lo).max()), 1e-9) * (1 + 1e-9)
    h = _hilbert_index((c[:, 0] - lo[0]) / span, (c[:, 1] - lo[1]) / span)
    tri = tri[np.argsort(h, kind="stable")]
    _, first = np.unique(tri.ravel(), return_index=True)
    used = tri.ravel()[np.sort(first)]
    new = np.full(xy.shape[0], -1, dtype=np.int64)
    new[used] = np.arange(used.size)
    return xy[used], new[tri], new


def _simplify(boundary, lines, tol):
    """Simplified outline and channel lines, simplified together so that no
    line crosses another or the outline; every line keeps its end points,
    and the outline keeps its first vertex (the outlet)."""
    from shapely.geometry import LineString, MultiLineString, Polygon
    ring = LineString(boundary.exterior.coords)
    m = MultiLineString([ring] + [LineString(pl) for pl in lines])
    m = m.simplify(tol, preserve_topology=True)
    geoms = list(m.geoms)
    return Polygon(geoms[0].coords), [list(g.coords) for g in geoms[1:]]


def build(watershed, max_area, channel_area, channel_distance, simplify,
          split_wedges=False):
    """Meshes the catchment of a Watershed (terrain.analyse); with
    `split_wedges` no element has all its nodes on channels."""
    import gmsh
    from shapely.geometry import LineString, Point, Polygon

    grid = watershed.grid
    reaches = watershed.reaches
    outline, inside = catchment_polygon(grid, watershed.catchment)
    cx, cy = grid.centre(np.arange(grid.z.size))
    lines = [[(float(cx[c]), float(cy[c])) for c in cells] for cells in
             channel_courses([r.cells for r in reaches], inside, grid.shape)]
    # The outlet reach runs on to the outline, where the water leaves.
    ox, oy = lines[0][-1]
    ring = LineString(outline.exterior.coords)
    at = ring.project(Point(ox, oy))
    exit_pt = ring.interpolate(at)
    lines[0].append((exit_pt.x, exit_pt.y))
    outline = _insert_vertex(outline, exit_pt)
    lines[0][-1] = tuple(outline.exterior.coords[0])

    tol = simplify
    cell = min(grid.dx, grid.dy)
    while True:
        b, simple = _simplify(outline, lines, tol)
        if _fits(b, simple, cell) or tol <= 0.4 * cell:
            break
        tol = max(tol / 2, 0.4 * cell)
    if not _fits(b, simple, cell):
        b, simple = outline, lines
    if not isinstance(b, Polygon) or not b.is_valid:
        raise PrepareError("mesh: the simplified outline is not a simple "
                           "polygon; expected a smaller --simplify")

    h_max = np.sqrt(4 * max_area / np.sqrt(3))
    h_chan = np.sqrt(4 * channel_area / np.sqrt(3))
    gmsh.initialize(["-noenv"], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        gmsh.model.add("catchment")
        geo = gmsh.model.geo
        tags = {}

        def point(p):
            key = (round(p[0], 6), round(p[1], 6))
            if key not in tags:
                tags[key] = geo.addPoint(p[0], p[1], 0, h_max)
            return tags[key]

        coords = list(b.exterior.coords)[:-1]
        if Polygon(coords).exterior.is_ccw is False:
            coords = coords[::-1]
        pts = [point(p) for p in coords]
        loop_lines = [geo.addLine(pts[k], pts[(k + 1) % len(pts)])
                      for k in range(len(pts))]
        loop = geo.addCurveLoop(loop_lines)
        surface = geo.addPlaneSurface([loop])
        chan_curves = []
        for pl in simple:
            ids = [point(p) for p in pl]
            curves = []
            for k in range(len(ids) - 1):
                if ids[k] != ids[k + 1]:
                    curves.append((geo.addLine(ids[k], ids[k + 1]), ids[k],
                                   ids[k + 1]))
            chan_curves.append(curves)
        geo.synchronize()
        all_curves = [c[0] for cs in chan_curves for c in cs]
        if all_curves:
            gmsh.model.mesh.embed(1, all_curves, 2, surface)
        fdist = gmsh.model.mesh.field.add("Distance")
        gmsh.model.mesh.field.setNumbers(fdist, "CurvesList", all_curves)
        gmsh.model.mesh.field.setNumber(fdist, "NumPointsPerCurve", 20)
        fthr = gmsh.model.mesh.field.add("Threshold")
        gmsh.model.mesh.field.setNumber(fthr, "InField", fdist)
        gmsh.model.mesh.field.setNumber(fthr, "SizeMin", h_chan)
        gmsh.model.mesh.field.setNumber(fthr, "SizeMax", h_max)
        gmsh.model.mesh.field.setNumber(fthr, "DistMin", 0.0)
        gmsh.model.mesh.field.setNumber(fthr, "DistMax", channel_distance)
        gmsh.model.mesh.field.setAsBackgroundMesh(fthr)
        gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
        gmsh.option.setNumber("Mesh.Algorithm", 6)
        gmsh.option.setNumber("Mesh.Smoothing", 5)
        # An element all of whose nodes lie on channels (a wedge between
        # two channels that meet, or between two that run side by side)
        # has the channels' bank height for its ground: lower than all its
        # neighbours, it fills and spills into both channels as they
        # overtop. A node at its centre, meshed again, splits it into
        # elements with a hillslope node each.
        split = 0
        for attempt in range(3):
            gmsh.model.mesh.generate(2)
            xyz, tri, channels = _mesh_of(gmsh, chan_curves)
            on = np.zeros(len(xyz), dtype=bool)
            on[[n for seq in channels for n in seq]] = True
            wedges = tri[on[tri].all(axis=1)]
            if not split_wedges or not len(wedges) or attempt == 2:
                break
            centres = [geo.addPoint(float(c[0]), float(c[1]), 0, h_chan)
                       for c in xyz[wedges, :2].mean(axis=1)]
            split += len(centres)
            geo.synchronize()
            gmsh.model.mesh.embed(0, centres, 2, surface)
            gmsh.model.mesh.clear()
    finally:
        gmsh.finalize()

    xy = xyz[:, :2].copy()
    ar = triangle_areas(xy, tri)
    flip = ar < 0
    tri[flip] = tri[flip][:, [0, 2, 1]]
    if np.any(np.abs(ar) <= 0):
        raise PrepareError("mesh: a triangle of zero area (internal error)")
    xy, tri, new = order_for_locality(xy, tri)
    channels = [[int(new[n]) for n in seq] for seq in channels]
    if any(n < 0 for seq in channels for n in seq):
        raise PrepareError("mesh: a channel node is not part of the mesh "
                           "(internal error)")
    angles = triangle_angles(xy, tri)
    return Mesh(xy=xy, tri=tri, nabr=neighbours(tri), channels=channels,
                boundary=b, min_angle=float(angles.min()),
                wedges_split=split)


def _mesh_of(gmsh, chan_curves):
    """Node positions, triangles and the nodes of every channel (from
    upstream down) of the mesh gmsh holds."""
    node_tags, node_xyz, _ = gmsh.model.mesh.getNodes()
    xyz = np.asarray(node_xyz).reshape(-1, 3)
    pos = {int(t): i for i, t in enumerate(node_tags)}
    _, elem_nodes = gmsh.model.mesh.getElementsByType(2)
    tri = np.array([pos[int(t)] for t in elem_nodes],
                   dtype=np.int64).reshape(-1, 3)
    channels = []
    for curves in chan_curves:
        seq = []
        for c in curves:
            nodes = _curve_nodes(gmsh, c, pos, xyz)
            if seq and seq[-1] == nodes[0]:
                nodes = nodes[1:]
            seq.extend(nodes)
        channels.append(seq)
    return xyz, tri, channels


def _curve_nodes(gmsh, curve, pos, xyz):
    """Mesh nodes along a straight curve (curve, first point, last point)
    from its first point to its last."""
    tag, p0, p1 = curve
    n0 = pos[int(gmsh.model.mesh.getNodes(0, p0)[0][0])]
    n1 = pos[int(gmsh.model.mesh.getNodes(0, p1)[0][0])]
    inner = [pos[int(t)] for t in gmsh.model.mesh.getNodes(1, tag)[0]]
    inner.sort(key=lambda n: float(np.hypot(*(xyz[n, :2] - xyz[n0, :2]))))
    return [n0] + inner + [n1]


def _insert_vertex(poly, pt):
    """The polygon with `pt` (a point on its outline) as its first
    vertex."""
    from shapely.geometry import LineString, Point, Polygon
    coords = list(poly.exterior.coords)
    best, where = None, 0
    for k in range(len(coords) - 1):
        d = LineString([coords[k], coords[k + 1]]).distance(Point(pt))
        if best is None or d < best:
            best, where = d, k
    p = (pt.x, pt.y)
    coords = coords[:-1]
    coords.insert(where + 1, p)
    k = where + 1
    for q in (where, (where + 2) % len(coords)):
        if np.hypot(coords[q][0] - p[0], coords[q][1] - p[1]) < 1e-6:
            coords.pop(k)
            k = q if q < k else q - 1
            break
    coords = coords[k:] + coords[:k]
    return Polygon(coords + [coords[0]])


def _fits(boundary, lines, cell):
    """Channels inside the outline (away from it but at the outlet), not
    crossing one another but at shared end points."""
    from shapely.geometry import LineString, Point
    ring = boundary.exterior
    exit_pt = Point(lines[0][-1])
    if ring.distance(exit_pt) > 1e-6:
        return False
    for k, pl in enumerate(lines):
        body = pl[:-1] if k == 0 else pl
        if len(body) >= 2:
            seg = LineString(body)
            if not boundary.contains(seg) or ring.distance(seg) < 0.05 * cell:
                return False
        elif len(body) == 1 and ring.distance(Point(body[0])) < 0.05 * cell:
            return False
    geoms = [LineString(pl) for pl in lines]
    for i in range(len(geoms)):
        for j in range(i + 1, len(geoms)):
            inter = geoms[i].intersection(geoms[j])
            if inter.is_empty:
                continue
            ends = {tuple(lines[i][0]), tuple(lines[i][-1]),
                    tuple(lines[j][0]), tuple(lines[j][-1])}
            pts = getattr(inter, "geoms", [inter])
            for g in pts:
                if g.geom_type != "Point" or (g.x, g.y) not in ends:
                    return False
    return True


def drain_to(xy, tri, z, outlet, slope, fixed=None):
    """Node elevations that fall to the outlet node along mesh edges.

    A priority flood over the mesh's nodes from the outlet: every node is
    raised, where needed, to lie at least `slope` times the edge's length
    above the node through which it is reached. Filled depressions of the
    DEM (and its flats) so become gentle slopes towards their spill, and no
    element holds water in a hollow the DEM's fill removed. The catchment's
    outline is a divide, so the outlet is the only way out. Nodes marked in
    `fixed` (the channels, once their beds fall to the outlet) are sources
    of the flood too and keep their elevations: a node below the node it
    is reached from (the hillslope below the channel beside it) is raised
    to drain into it. Returns the
    elevations and the number of nodes raised.
    """
    import heapq
    n = len(xy)
    a = np.concatenate([tri[:, 0], tri[:, 1], tri[:, 2]])
    b = np.concatenate([tri[:, 1], tri[:, 2], tri[:, 0]])
    adj = [[] for _ in range(n)]
    for u, v in zip(a.tolist(), b.tolist()):
        adj[u].append(v)
        adj[v].append(u)
    out = np.asarray(z, dtype=float).copy()
    done = np.zeros(n, dtype=bool)
    heap = [(float(out[outlet]), outlet)]
    if fixed is not None:
        heap += [(float(out[k]), int(k)) for k in np.flatnonzero(fixed)]
        heapq.heapify(heap)
    raised = 0
    while heap:
        h, u = heapq.heappop(heap)
        if done[u]:
            continue
        done[u] = True
        for v in adj[u]:
            if done[v] or (fixed is not None and fixed[v]):
                continue
            need = h + slope * float(np.hypot(*(xy[v] - xy[u])))
            # Beside fixed channels, only a node below its source is raised
            # (a node on the slope's band above it drains already).
            low = out[v] < (need if fixed is None else h)
            if low:
                out[v] = need
                raised += 1
            heapq.heappush(heap, (float(out[v]), v))
    return out, raised


def drain_elements(xy, tri, nabr, z, sinks, fixed, slope):
    """Node elevations under which every element drains to a sink element.

    The model's ground of an element is the mean of its three nodes, and
    its surface water leaves only across its edges. Nodes that drain to
    the outlet along edges still leave elements lower than all their
    neighbours where an element straddles a valley narrower than itself
    (it touches the channel only at a vertex, or the valley's nodes lie
    between higher ones): such an element holds a pond of up to metres
    that the terrain has not, and its level surface against its neighbours
    stalls the solver. A priority flood over the elements from the `sinks`
    (the channels' bank elements) raises each element reached below the
    one it is reached from, plus `slope` times the distance of their
    centroids, by raising its node across the shared edge (never a `fixed`
    node: the channels keep their beds). Returns the elevations, the
    number of elements raised and the largest raise of a node (m).
    """
    import heapq
    out = np.asarray(z, dtype=float).copy()
    cen = xy[tri].mean(axis=1)
    around = [[] for _ in range(len(out))]
    for e, t in enumerate(tri.tolist()):
        for k in t:
            around[k].append(e)
    zel = out[tri].mean(axis=1)
    done = np.zeros(len(tri), dtype=bool)
    heap = []
    for e in sinks:
        done[e] = True
        heap.append((float(zel[e]), int(e)))
    heapq.heapify(heap)
    raised = 0
    while heap:
        h, u = heapq.heappop(heap)
        if h < zel[u]:  # raised since it was queued
            heapq.heappush(heap, (float(zel[u]), u))
            continue
        for slot in range(3):
            v = int(nabr[u, slot])
            if v < 0 or done[v]:
                continue
            done[v] = True
            need = zel[u] + slope * float(np.hypot(*(cen[v] - cen[u])))
            if zel[v] < need:
                apex = [k for k in tri[v] if k not in tri[u]][0]
                if not fixed[apex]:
                    out[apex] += 3 * (need - zel[v])
                    raised += 1
                    for e in around[apex]:
                        zel[e] = out[tri[e]].mean()
            heapq.heappush(heap, (float(zel[v]), v))
    return out, raised, float((out - z).max(initial=0.0))


def hollow_elements(tri, nabr, z, sinks):
    """Elements, other than the sinks, lower than all their neighbours."""
    zel = np.asarray(z)[tri].mean(axis=1)
    nz = np.where(nabr >= 0, zel[np.maximum(nabr, 0)], np.inf)
    low = (nz > zel[:, None]).all(axis=1) & (nabr >= 0).any(axis=1)
    low[list(sinks)] = False
    return np.flatnonzero(low)
