"""River segments on the channel edges of the mesh.

One segment per mesh edge along a channel. Segments are numbered reach by
reach so that each drains to a segment with a higher number and the last
is the outlet; the left bank is the element to the left looking
downstream. Bank elevations along the channels are made to fall
downstream: a node that the DEM puts as high as or higher than the node
upstream (a reversed reach) is lowered below it by at least a minimum bed
slope, so no channel bed rises downstream and holds back water the
terrain would drain. Each lowering is reported.
"""

from dataclasses import dataclass

import numpy as np

from .errors import PrepareError


@dataclass
class Segment:
    from_node: int  # 0-based mesh nodes
    to_node: int
    down: int  # 0-based downstream segment, -1 at the outlet
    left: int  # 0-based bank elements
    right: int
    order: int  # Strahler order
    reach: int = -1  # reach of terrain.channel_network


@dataclass
class Network:
    segments: list
    lowered: list  # (node, metres lowered) of reversed reaches


def _edge_elements(tri):
    """Map from a node pair (sorted) to the elements that share it."""
    out = {}
    for e, t in enumerate(tri):
        for v in range(3):
            a, b = int(t[(v + 1) % 3]), int(t[(v + 2) % 3])
            out.setdefault((min(a, b), max(a, b)), []).append(e)
    return out


def build(mesh, reaches):
    """Segments from the mesh's channel node sequences (reach order of
    terrain.channel_network: outlet reach first)."""
    xy = mesh.xy
    cen = xy[mesh.tri].mean(axis=1)
    across = _edge_elements(mesh.tri)
    # Reaches upstream first: a reverse of the outlet-first depth-first
    # order puts every reach after all the reaches that feed it.
    seq = list(range(len(reaches)))[::-1]
    first = {}  # reach -> its first segment number
    segs = []
    for k in seq:
        nodes = mesh.channels[k]
        first[k] = len(segs)
        for a, b in zip(nodes[:-1], nodes[1:]):
            els = across.get((min(a, b), max(a, b)), [])
            if len(els) != 2:
                raise PrepareError(
                    "mesh: a channel edge does not lie between two elements "
                    "(internal error)")
            e0, e1 = els
            d = xy[b] - xy[a]
            side = d[0] * (cen[e0, 1] - xy[a, 1]) - d[1] * (cen[e0, 0] -
                                                            xy[a, 0])
            left, right = (e0, e1) if side > 0 else (e1, e0)
            segs.append(Segment(from_node=a, to_node=b, down=len(segs) + 1,
                                left=left, right=right,
                                order=reaches[k].order, reach=k))
        if segs:
            segs[-1].down = -1  # linked below
    # The last segment of each reach drains to the first of its downstream
    # reach; the outlet reach's last segment is the outlet.
    for k in seq:
        last = first[k] + len(mesh.channels[k]) - 2
        if last < first[k]:
            continue
        dk = reaches[k].down
        segs[last].down = first[dk] if dk >= 0 else -1
        if dk >= 0 and segs[first[dk]].from_node != segs[last].to_node:
            raise PrepareError("mesh: a reach does not end where its "
                               "downstream reach begins (internal error)")
    for i, s in enumerate(segs):
        if s.down >= 0 and s.down <= i:
            raise PrepareError("rivers: a segment drains upstream "
                               "(internal error)")
    return Network(segments=segs, lowered=[])


def make_beds_fall(net, xy, zmax, min_slope):
    """Lowers channel nodes so that bank elevations fall downstream.

    Along each segment the downstream node lies at least min_slope times
    the segment's length below the upstream node. Segments are numbered
    upstream first, so every node is settled before the segment leaving it
    is visited, and a lowering carries on downstream. With bank-full depths
    that do not shrink with stream order (the river table ensures it), the
    beds then fall too. Returns the corrected elevations; every lowered
    node is recorded in net.lowered with the metres it was lowered.
    """
    z = zmax.copy()
    for s in net.segments:
        length = float(np.hypot(*(xy[s.to_node] - xy[s.from_node])))
        limit = z[s.from_node] - max(min_slope * length, 1e-6)
        z[s.to_node] = min(z[s.to_node], limit)
    drop = zmax - z
    net.lowered = [(int(n), float(drop[n])) for n in np.flatnonzero(drop > 0)]
    return z


def channel_elevations(mesh, watershed, z):
    """Ground elevations of the channel nodes taken from the channel cells.

    A channel node of the mesh lies on the simplified course of its reach;
    its elevation is the filled DEM along the reach's own cells (which
    never rises downstream), read at the node's distance along that course.
    Sampling the DEM at the node itself would put a channel that cuts a bend
    of its valley on the valley side. Returns the new elevations.
    """
    from shapely.geometry import LineString, Point
    grid = watershed.grid
    filled = watershed.filled.ravel()
    out = z.copy()
    for k, reach in enumerate(watershed.reaches):
        cells = reach.cells
        cx, cy = grid.centre(np.array(cells))
        zc = filled[cells]
        nodes = mesh.channels[k]
        if len(cells) < 2:
            out[nodes[0]] = zc[0]
            continue
        course = LineString(list(zip(cx, cy)))
        along = np.concatenate([[0], np.cumsum(np.hypot(np.diff(cx),
                                                        np.diff(cy)))])
        s = np.array([course.project(Point(mesh.xy[n])) for n in nodes])
        s = np.maximum.accumulate(s)
        out[nodes] = np.interp(s, along, zc)
    return out


def segment_areas(mesh, watershed, net):
    """Contributing area (m2) at the downstream end of every segment: the
    accumulation along its reach's cells, read at the distance along the
    course of the segment's downstream node. Never falls downstream."""
    from shapely.geometry import LineString, Point
    grid = watershed.grid
    acc = watershed.drainage.acc
    out = np.zeros(len(net.segments))
    courses = {}
    for i, s in enumerate(net.segments):
        reach = watershed.reaches[s.reach]
        if s.reach not in courses:
            cells = np.array(reach.cells)
            # The last cell of a tributary is the junction, whose area
            # holds the other branch too.
            if reach.down >= 0 and len(cells) > 2:
                cells = cells[:-1]
            cx, cy = grid.centre(cells)
            along = np.concatenate([[0], np.cumsum(np.hypot(np.diff(cx),
                                                            np.diff(cy)))])
            line = LineString(list(zip(cx, cy))) if len(cells) > 1 else None
            courses[s.reach] = (line, along, acc[cells])
        line, along, a = courses[s.reach]
        if line is None:
            out[i] = a[-1]
            continue
        at = line.project(Point(mesh.xy[s.to_node]))
        out[i] = np.interp(at, along, a)
    # Along the network: at least the area of every segment upstream.
    for i, s in enumerate(net.segments):
        if s.down >= 0:
            out[s.down] = max(out[s.down], out[i])
    return out
