"""A map of the prepared catchment: mesh, ground elevation, channels by
stream order, the outlet."""

import numpy as np


def draw_map(path, mesh, net, watershed, zmax):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    xy = mesh.xy
    fig, ax = plt.subplots(figsize=(8, 8), dpi=110)
    tpc = ax.tripcolor(xy[:, 0], xy[:, 1], mesh.tri, zmax, shading="gouraud",
                       cmap="terrain")
    ax.triplot(xy[:, 0], xy[:, 1], mesh.tri, color="0.3", lw=0.25)
    bx, by = mesh.boundary.exterior.xy
    ax.plot(bx, by, color="k", lw=1.0)
    if net.segments:
        seg = np.array([[xy[s.from_node], xy[s.to_node]]
                        for s in net.segments])
        order = np.array([s.order for s in net.segments])
        ax.add_collection(LineCollection(seg, colors="#1f5fbf",
                                         linewidths=0.8 + 0.9 * order))
        out = [s for s in net.segments if s.down < 0]
        for s in out:
            ax.plot(*xy[s.to_node], marker="o", ms=9, mfc="red", mec="k")
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title(f"{len(mesh.tri)} elements, {len(net.segments)} river "
                 "segments; outlet in red")
    fig.colorbar(tpc, ax=ax, shrink=0.7, label="ground elevation (m)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
