"""Synthetic terrain and weather with known catchments, for the tests and
the tutorial: GeoTIFF DEMs in a projected system and station CSV files.
"""

import datetime as dt

import numpy as np

UTM33N = 32633  # a projected system in metres


def write_geotiff(path, z, x0, y0, dx, epsg=UTM33N, nodata=None,
                  dtype="float32"):
    """Writes a north-up GeoTIFF whose north-west corner is (x0, y0)."""
    from osgeo import gdal, osr
    gdal.UseExceptions()
    kind = {"float32": gdal.GDT_Float32, "int16": gdal.GDT_Int16}[dtype]
    ds = gdal.GetDriverByName("GTiff").Create(str(path), z.shape[1],
                                              z.shape[0], 1, kind)
    ds.SetGeoTransform((x0, dx, 0, y0, 0, -dx))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    band.WriteArray(z)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    ds.FlushCache()
    del ds


def tilted_v(cols=21, rows=60, dx=10.0, strips=3, hill=0.1, fall=0.02):
    """Parallel V-shaped valleys falling south, `strips` side by side,
    `cols` (odd) cells wide each, the valley floor on the middle column of
    each strip and the ridges between cells. Returns the elevations and
    the column of every valley floor; each valley drains exactly its strip
    (cols * rows cells)."""
    c = np.arange(cols * strips)
    half = (cols - 1) / 2
    across = np.abs((c % cols) - half) * dx * hill
    along = (rows - 1 - np.arange(rows)) * dx * fall
    z = 100 + across[None, :] + along[:, None]
    return z, [s * cols + int(half) for s in range(strips)]


def valley_with_tributary(cols=61, rows=80, dx=10.0, hill=0.15, fall=0.02):
    """A V valley falling south down the middle column, with a side valley
    on its west slope that carries a tributary to the main valley floor at
    60 % of the valley's length. The whole raster drains to the valley
    mouth. Returns the elevations, the main valley's column and the row of
    the side valley's axis."""
    x = (np.arange(cols) - (cols - 1) / 2) * dx
    y = (rows - 1 - np.arange(rows)) * dx  # distance from the mouth
    xc_half = (cols - 1) / 2 * dx
    ty = 0.6 * y.max()
    width = 0.05 * y.max()
    depth = 0.9 * hill * xc_half / np.pi
    xx, yy = np.meshgrid(x, y)
    z = 300 + fall * yy + hill * np.abs(xx)
    s = np.clip(-xx / xc_half, 0, 1)
    z -= np.where(xx < 0, depth * np.sin(np.pi * s) *
                  np.exp(-((yy - ty) / width) ** 2), 0)
    trib_row = int(np.argmin(np.abs(y - ty)))
    return z, (cols - 1) // 2, trib_row


def pits_and_flat(cols=41, rows=60, dx=10.0):
    """The middle valley of tilted_v with two pits (a single low cell on a
    slope, a three-cell hollow on the valley floor) and a flat terrace
    across the valley floor. Returns the elevations and the valley
    column."""
    z, floors = tilted_v(cols=cols, rows=rows, dx=dx, strips=1)
    vc = floors[0]
    z[20, vc + 6] -= 3.0  # a pit on the east slope
    z[40:43, vc] -= 1.5  # a hollow on the valley floor
    # A flat: the valley floor held level over twelve rows, two columns to
    # either side level with it.
    level = z[30, vc]
    z[25:37, vc - 2:vc + 3] = level
    return z, vc


def dammed_valley(cols=21, rows=60, dx=10.0, dam_row=35, height=3.0):
    """A tilted V valley (one strip) with an embankment across it: two rows
    raised by `height` over the whole width, as a road fill across a
    valley. Filling turns the valley floor behind it into a level lake some
    rows long; breaching cuts the dam. Returns the elevations and the
    valley column."""
    z, floors = tilted_v(cols=cols, rows=rows, dx=dx, strips=1)
    z[dam_row:dam_row + 2, :] += height
    return z, floors[0]


def write_station(path, start="2024-03-01T00:00+01:00", days=3,
                  storm=(6, 12, 5.0), step_hours=1, amounts=False,
                  radiation=True, sun=400.0, humidity=75):
    """Hourly weather: a storm of `storm` = (first hour, last hour, mm/h)
    (or a list of such storms), a diurnal cycle of temperature and net
    radiation, constant humidity and wind. Stamps carry the time zone of `start`. With `amounts` the
    precipitation column holds the mm fallen in the interval ending at each
    stamp (the same storm); without `radiation` there is no net-radiation
    column. `sun` is the net radiation at noon above the night's -50 W/m2,
    `humidity` the relative humidity (%)."""
    t0 = dt.datetime.fromisoformat(start)
    sun_noon = sun
    storms = storm if isinstance(storm, list) else [storm]

    def rate(hour):
        return sum(s[2] for s in storms if s[0] <= hour < s[1])

    with open(path, "w", encoding="utf-8") as f:
        f.write("time,precipitation [mm]," if amounts else
                "time,precipitation [mm/h],")
        f.write("temperature [°C],relative humidity [%],wind speed [m/s]")
        f.write(",net radiation [W/m²]\n" if radiation else "\n")
        for h in range(0, days * 24 + 1, step_hours):
            t = t0 + dt.timedelta(hours=h)
            rain = rate(h)
            if amounts:  # what fell over the step_hours before the stamp
                rain = sum(rate(k) for k in range(h - step_hours, h)) \
                    if h > 0 else 0.0
            hod = h % 24
            temp = 6 + 5 * np.sin(2 * np.pi * (hod / 24 - 0.375))
            sun = np.sin(np.pi * (hod - 6) / 12) if 6 < hod < 18 else 0.0
            rn = sun_noon * sun - 50
            f.write(f"{t.isoformat(timespec='minutes')},{rain:g},"
                    f"{temp:.3f},{humidity:g},3")
            f.write(f",{rn:.2f}\n" if radiation else "\n")
