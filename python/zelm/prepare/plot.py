"""A map of the prepared catchment: the ground elevation under the mesh,
the channels drawn by stream order in colours that stand out from the
terrain, the outlet, the places the preparation warned about and the
coordinate system of the axes."""

import numpy as np

ORDER_COLOURS = ["#00b7ff", "#0068d6", "#2b00b8", "#8c00a8", "#d6006f",
                 "#e00000"]


def crs_name(wkt):
    """A short name of the DEM's coordinate system, with its EPSG code when
    it has one."""
    try:
        from pyproj import CRS
        crs = CRS.from_wkt(wkt)
        code = crs.to_epsg()
        return f"{crs.name} (EPSG:{code})" if code else crs.name
    except Exception:  # a system pyproj cannot read
        return "the DEM's coordinate system"


def draw_map(path, mesh, net, watershed, zmax, warn_xy=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D

    xy = mesh.xy
    fig, ax = plt.subplots(figsize=(8, 8), dpi=110)
    # Greens, browns and white without the blue of low ground: the blues
    # of the channels stay visible over it.
    from matplotlib.colors import LinearSegmentedColormap
    land = LinearSegmentedColormap.from_list(
        "land", plt.get_cmap("terrain")(np.linspace(0.25, 1.0, 128)))
    tpc = ax.tripcolor(xy[:, 0], xy[:, 1], mesh.tri, zmax, shading="gouraud",
                       cmap=land)
    ax.triplot(xy[:, 0], xy[:, 1], mesh.tri, color="0.35", lw=0.2,
               alpha=0.6)
    bx, by = mesh.boundary.exterior.xy
    ax.plot(bx, by, color="k", lw=1.0)
    handles = []
    if net.segments:
        order = np.array([s.order for s in net.segments])
        for o in sorted(set(order)):
            seg = np.array([[xy[s.from_node], xy[s.to_node]]
                            for s in net.segments if s.order == o])
            colour = ORDER_COLOURS[min(o, len(ORDER_COLOURS)) - 1]
            # A white casing under each line keeps it legible on any
            # ground colour.
            ax.add_collection(LineCollection(seg, colors="white",
                                             linewidths=2.2 + 1.1 * o,
                                             zorder=3))
            ax.add_collection(LineCollection(seg, colors=colour,
                                             linewidths=1.0 + 1.0 * o,
                                             zorder=4))
            handles.append(Line2D([], [], color=colour, lw=1.0 + 1.0 * o,
                                  label=f"channel of order {o}"))
        for s in net.segments:
            if s.down < 0:
                ax.plot(*xy[s.to_node], marker="o", ms=10, mfc="red",
                        mec="k", zorder=6, ls="none")
        handles.append(Line2D([], [], marker="o", ms=9, mfc="red", mec="k",
                              ls="none", label="outlet"))
    if warn_xy is not None and len(warn_xy):
        ax.plot(warn_xy[:, 0], warn_xy[:, 1], ls="none", marker="x",
                ms=6, color="#ff8c00", mew=1.5, zorder=5)
        handles.append(Line2D([], [], ls="none", marker="x", ms=6,
                              color="#ff8c00", mew=1.5,
                              label="catchment on the DEM's edge"))
    ax.set_aspect("equal")
    ax.ticklabel_format(style="plain", useOffset=False)
    name = crs_name(watershed.grid.wkt)
    ax.set_xlabel(f"x (m), {name}")
    ax.set_ylabel("y (m)")
    ax.set_title(f"{len(mesh.tri)} elements, {len(net.segments)} river "
                 "segments")
    if handles:
        ax.legend(handles=handles, loc="best", fontsize=8, framealpha=0.85)
    fig.colorbar(tpc, ax=ax, shrink=0.7, label="ground elevation (m)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
