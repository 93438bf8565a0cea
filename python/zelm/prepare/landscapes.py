"""Terrain models with the features of real catchments, for the tests and
the benchmarks: the elevation raster that r-cran-terra ships (reprojected
to its UTM zone), R's volcano (10 m cells), and synthetic relief with
fractal hills, pits, flats, an incised valley and its floodplain. Each
builder writes a GeoTIFF; `outlet_of` finds where its largest catchment
leaves the raster.
"""

import pathlib

import numpy as np

from . import synthetic, terrain

TERRA_ELEVATION = pathlib.Path("/usr/lib/R/site-library/terra/ex/elev.tif")


def terra_elevation(path, cell=None, epsg=32632, resample="bilinear"):
    """The r-cran-terra elevation raster (geographic, about 0.0083 degrees)
    warped to UTM zone 32 north at `cell` metres (default about the
    raster's own 700 m). Resampled finer than its own cells, `resample`
    "cubicspline" keeps the relief smooth between them, where bilinear
    resampling leaves facets, creased along the source's cells, whose
    hollows hold level stretches of channel."""
    from osgeo import gdal
    gdal.UseExceptions()
    opts = dict(dstSRS=f"EPSG:{epsg}", resampleAlg=resample,
                dstNodata=-9999.0, outputType=gdal.GDT_Float32)
    if cell is not None:
        opts.update(xRes=cell, yRes=cell)
    gdal.Warp(str(path), str(TERRA_ELEVATION), **opts)
    return path


def volcano(path, source, x0=500000.0, y0=5001000.0, cell=10.0):
    """R's volcano (87 x 61 elevations on 10 m cells) read from `source`, a
    text file of its rows, written as a GeoTIFF; at another `cell` size
    resampled by cubic splines (the same hill, finer or coarser)."""
    z = np.loadtxt(source, dtype=np.float64)
    if cell != 10.0:
        from scipy import ndimage
        z = ndimage.zoom(z, 10.0 / cell, order=3)
    synthetic.write_geotiff(path, z, x0, y0, cell)
    return path


def fractal_relief(n, dx, rng, beta=3.2):
    """Relief of spectral exponent `beta` (about 3 for real hills) with
    zero mean and unit standard deviation on an n x n grid."""
    k = np.fft.fftfreq(n)
    kk = np.sqrt(k[:, None] ** 2 + k[None, :] ** 2)
    kk[0, 0] = 1.0
    amp = kk ** (-beta / 2)
    amp[0, 0] = 0.0
    phase = np.exp(2j * np.pi * rng.random((n, n)))
    z = np.real(np.fft.ifft2(amp * phase))
    return (z - z.mean()) / z.std()


def rough_valley(path, n=120, dx=25.0, seed=7, x0=500000.0, y0=5001000.0):
    """A catchment of fractal hills (about 40 m of relief) drained by a
    valley incised 12 m down the middle, falling south at 0.4 %, with a
    floodplain 150 m wide level across its floor over the lower third, a
    flat terrace on a hillside, and pits: single cells 2 to 4 m deep and a
    hollow on the valley floor. Those sizes hold for the default 3 km
    square (n = 120 cells of dx = 25 m); a larger square keeps the shapes:
    widths grow with its side, depths and relief with the square root of
    it, the number of pits with its area. Returns the path; the mouth is
    the middle of the southern edge."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:n, 0:n] * dx
    w = n * dx
    s = w / 3000.0  # the side against the default square's
    v = np.sqrt(s)
    across = np.abs(x - w / 2)
    z = 100 + 0.004 * (w - y) + 0.03 * across
    z += v * 40 * fractal_relief(n, dx, rng) / 3
    # The incised valley: a V 12 m deep and 300 m wide at the top.
    z -= v * 12 * np.clip(1 - across / (150 * s), 0, None)
    # The floodplain: the lower third of the floor held nearly level (a
    # fall of 0.02 %) over 150 m across, under the hills' relief.
    lower = y > 2 * w / 3
    plain = lower & (across < 75 * s)
    floor = 100 + 0.0002 * (w - y) - v * 12 + 0.5
    z = np.where(plain, np.minimum(z, floor), z)
    # A flat terrace on the west hillside.
    r0, c0 = n // 3, n // 5
    tr, tc = max(8, round(8 * s * 25 / dx)), max(10, round(10 * s * 25 / dx))
    z[r0:r0 + tr, c0:c0 + tc] = z[r0 + tr // 2, c0 + tc // 2]
    # Pits: single cells and a hollow on the valley floor.
    for _ in range(max(12, round(12 * s * s))):
        r, c = rng.integers(2, n - 2, size=2)
        z[r, c] -= rng.uniform(2, 4)
    z[n // 2:n // 2 + 3, n // 2 - 1:n // 2 + 2] -= 1.5
    synthetic.write_geotiff(path, z.astype(np.float32), x0, y0, dx)
    return path


def outlet_of(dem, rank=0):
    """Centre (x, y) of the cell where the largest catchment of the DEM
    leaves it (the cell of highest accumulation); with `rank` k, where the
    k-th largest after it leaves (another basin of the raster)."""
    grid = terrain.read_dem(dem)
    filled = terrain.fill_depressions(grid.z)
    recv = terrain.flow_directions(filled, grid.dx, grid.dy)
    drainage = terrain.accumulate(recv, grid.cell_area)
    if rank == 0:
        cell = int(np.argmax(drainage.acc))
    else:
        leave = np.flatnonzero(recv == terrain.OUTSIDE)
        cell = int(leave[np.argsort(-drainage.acc[leave],
                                    kind="stable")[rank]])
    x, y = grid.centre(cell)
    return float(x), float(y)
