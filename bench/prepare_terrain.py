"""Times the terrain analysis and the meshing of project preparation on a
synthetic N x N DEM (default 2000 x 2000 cells of 10 m): a valley network
carved into a rough surface, with pits. Run with Debian's interpreter from
the top of the repository:

    PYTHONPATH=python /usr/bin/python3 bench/prepare_terrain.py [N]
"""

import sys
import time

import numpy as np
from scipy import ndimage

from zelm.prepare import mesh, terrain


def surface(n, dx=10.0, seed=1):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:n, 0:n] * dx
    w = n * dx
    # A main valley falling south, hills on either side, rough and pitted.
    z = 200 + 0.01 * (w - y) + 0.08 * np.abs(x - w / 2)
    z += 15 * np.sin(x / w * 6 * np.pi) * np.sin(y / w * 4 * np.pi)
    z += ndimage.gaussian_filter(rng.normal(size=(n, n)), 8) * 40
    z += rng.random((n, n)) * 0.5
    return z


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    dx = 10.0
    z = surface(n, dx)
    grid = terrain.Grid(z=z, x0=0.0, y0=n * dx, dx=dx, dy=dx)
    t0 = time.perf_counter()
    filled = terrain.fill_depressions(z)
    t1 = time.perf_counter()
    recv = terrain.flow_directions(filled, dx, dx)
    t2 = time.perf_counter()
    drainage = terrain.accumulate(recv, dx * dx)
    t3 = time.perf_counter()
    outlet = int(np.argmax(np.where(np.arange(n * n) // n == n - 1,
                                    drainage.acc, 0)))
    x, y = grid.centre(outlet)
    ws = terrain.analyse(grid, (float(x), float(y)), 5 * dx)
    t4 = time.perf_counter()
    h = np.sqrt(4 * (ws.area / 2000) / np.sqrt(3))
    m = mesh.build(ws, ws.area / 2000, ws.area / 8000, 3 * h, 0.2 * h)
    t5 = time.perf_counter()
    print(f"{n} x {n} cells: fill {t1 - t0:.1f} s, directions {t2 - t1:.1f} s,"
          f" accumulation {t3 - t2:.1f} s; whole analysis {t4 - t3:.1f} s "
          f"(catchment {ws.area / 1e6:.1f} km2, {len(ws.reaches)} reaches); "
          f"mesh {t5 - t4:.1f} s ({len(m.tri)} elements)")


if __name__ == "__main__":
    main()
