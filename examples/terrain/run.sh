#!/usr/bin/env bash
# The terrain tutorial: from a DEM to a hydrograph. Builds zelm, writes the
# tutorial's DEM, class maps and station records into out/terrain/, prepares
# the project, runs it and prints the outlet hydrograph.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 6 --target zelm zelm_report >/dev/null
export PYTHONPATH=$PWD/python
py=/usr/bin/python3
dir=out/terrain
rm -rf "$dir"
$py examples/terrain/make_inputs.py "$dir"
$py -m zelm prepare --dem "$dir/dem.tif" --outlet 512605,5002405 \
    --out "$dir/project/vale" \
    --station "$dir/valley.csv@512605,5002705" \
    --station "$dir/ridge.csv@512100,5003700" \
    --soil "$dir/soil.tif" --landcover "$dir/landcover.tif" \
    --channel-area 40000 --max-area 2000 --zelm build/zelm
(cd "$dir/project" && ../../../build/zelm vale >/dev/null)
build/tools/zelm_report "$dir/project/vale"
