#!/usr/bin/env bash
# Installs the Debian packages that building, testing and using zelm need,
# when any of them is missing: the compilers and the solver library, the test
# frameworks, the libraries of the output formats, threads, processes and the
# Python package, the browser that renders its report in the tests, and the
# desktop GIS and scientific viewer (their Python modules) that the tests open
# the NetCDF results with. The viewer's UGRID reader comes with ParaView's
# build of VTK (python3-paraview), which conflicts with Debian's python3-vtk9
# (whose VTK 9.1 has no such reader): only the first is listed, or each run
# of this script would remove the other. The real terrain models the tests
# prepare come with R: the elevation raster of r-cran-terra and R's volcano.
# The MPI build of NetCDF (libnetcdf-mpi-dev, its header and library in a
# directory of their own beside the serial libnetcdf-dev, which the Python
# modules use) lets the processes of a distributed run write the NetCDF
# results together; the build finds it, and without it the first process
# writes them alone.
# Needs root (or sudo) only when something is missing.
set -euo pipefail
pkgs=(cmake g++ make libsundials-dev libsuitesparse-dev libgtest-dev libgmock-dev
      libbenchmark-dev clang libclang-rt-14-dev libomp-14-dev
      libnetcdf-dev libnetcdf-mpi-dev libmetis-dev libopenmpi-dev openmpi-bin pybind11-dev
      python3-dev python3-numpy python3-scipy python3-pandas python3-matplotlib
      python3-xarray python3-netcdf4 python3-pytest
      python3-gdal python3-rasterio python3-shapely python3-pyproj python3-gmsh
      python3-qgis python3-paraview r-cran-terra
      chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
