"""Writes the inputs of the terrain tutorial into a directory: a DEM of a
valley with a tributary (GeoTIFF, UTM zone 33N, 10 m cells, with a few
pits), soil and land-cover maps of the same area, and two weather
stations (hourly CSV, local time with its offset).

    PYTHONPATH=python /usr/bin/python3 examples/terrain/make_inputs.py DIR
"""

import pathlib
import sys

import numpy as np

from zelm.prepare import synthetic

X0, Y0, DX = 512000.0, 5004000.0, 10.0


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tutorial")
    out.mkdir(parents=True, exist_ok=True)
    z, col, trib_row = synthetic.valley_with_tributary(cols=121, rows=160,
                                                       hill=0.12, fall=0.02)
    rng = np.random.default_rng(7)
    z = z + rng.random(z.shape) * 0.3  # survey noise: small pits everywhere
    z[40, 20] -= 4  # a quarry on the west slope
    synthetic.write_geotiff(out / "dem.tif", z, X0, Y0, DX)
    rows, cols = z.shape
    # Soils: loam (1) on the valley floor, sandy loam (2) on the slopes,
    # a patch of silty clay (3) in the north-east.
    across = np.abs(np.arange(cols) - col)[None, :] * np.ones((rows, 1))
    soil = np.where(across < 15, 1, 2)
    soil[:50, 80:] = 3
    synthetic.write_geotiff(out / "soil.tif", soil, X0, Y0, DX,
                            dtype="int16")
    # Land cover: grassland (2) by the streams, cropland (3) on the lower
    # slopes, forest (1) above.
    lc = np.where(across < 12, 2, np.where(across < 35, 3, 1))
    synthetic.write_geotiff(out / "landcover.tif", lc, X0, Y0, DX,
                            dtype="int16")
    # Two stations: the valley station has a storm of 6 mm/h on the first
    # morning, the ridge station one of 9 mm/h.
    synthetic.write_station(out / "valley.csv", days=4, storm=(6, 12, 6.0))
    synthetic.write_station(out / "ridge.csv", days=4, storm=(5, 11, 9.0))
    x_mouth = X0 + (col + 0.5) * DX
    y_mouth = Y0 - (rows - 0.5) * DX
    print(f"outlet {x_mouth:.1f},{y_mouth:.1f}")
    print(f"valley station {x_mouth:.1f},{y_mouth + 300:.1f}")
    print(f"ridge station {X0 + 100:.1f},{Y0 - 300:.1f}")


if __name__ == "__main__":
    main()
