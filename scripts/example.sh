#!/usr/bin/env bash
# Builds zelm and runs it on the bundled example watershed, then prints the
# outlet hydrograph and the water balance of the run.
#   scripts/example.sh            the first project found in examples/
#   scripts/example.sh NAME       the project examples/*/NAME.para
# The project's input files are copied to out/example/, where the program
# runs and writes its 23 result files, and the same results as NetCDF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# zelm and every tool of tools/ (the generator, the report, ...).
tools=$(sed -n 's/^add_executable(\([A-Za-z0-9_]*\).*/\1/p' tools/CMakeLists.txt)
# shellcheck disable=SC2086
cmake --build build -j "$(nproc)" --target zelm $tools
# The Python extension of the coupling interface (zelm.ZelmBmi), where
# pybind11 is there to build it.
if cmake --build build --target help 2>/dev/null | grep -q '_zelm'; then
  cmake --build build -j "$(nproc)" --target _zelm
fi

# A project is recognised by its run-control file. Without an example
# watershed in examples/, the tiny two-element project of the tests serves.
pattern="*.para"
[ $# -ge 1 ] && pattern="$1.para"
para=$(find examples -mindepth 2 -maxdepth 2 -name "$pattern" 2>/dev/null |
       sort | head -n 1 || true)
if [ -z "$para" ] && [ $# -eq 0 ]; then
  para=tests/data/driver/tiny.para
fi
if [ -z "$para" ]; then
  echo "No project $1 in examples/" >&2
  exit 1
fi
src=$(dirname "$para")
name=$(basename "$para" .para)

run=out/example
rm -rf "$run"
mkdir -p "$run"
for ext in riv mesh att soil geol lc forc ibc para calib init; do
  if [ -f "$src/$name.$ext" ]; then cp "$src/$name.$ext" "$run/"; fi
done
echo "Running project $name from $src in $run"
(cd "$run" && ../../build/zelm --quiet --netcdf "$name")
echo
echo "Results: $run/$name.GW, $run/$name.surf, ..., $run/$name.nc and $run/$name.river.nc ($run/)"
echo
# The report needs every state, evapotranspiration and outlet result.
build/tools/zelm_report "$run/$name" ||
  echo "(no report: the project does not write every result it needs)"

# The figures of the run and one page that holds them, the budget and the
# run's summary, beside the results.
echo
page=$(PYTHONPATH=python /usr/bin/python3 -m zelm report "$run/$name") &&
  echo "Report of the run: $page" ||
  echo "(no report page: the Python package could not read the results)"
