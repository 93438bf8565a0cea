#!/usr/bin/env bash
# Holds the sources to their layers: a file includes headers of its own
# layer and of the layers below it, never of a layer above it or beside it.
#
#   model              the records, the laws, the right-hand side, the land
#                      surface, initialization, the budget, the result table
#   io, solver         reading and writing files; the integrator's linear
#                      solvers, Jacobian, vectors and threads (neither
#                      includes the other)
#   run                the driver, options, run control, check, ensembles
#   parallel, coupling the run over several processes; the coupling
#                      interface (neither includes the other)
#
# src/model/zelm.hpp lists every part at once for tests, tools and
# benchmarks, and src/run/main.cpp, the program's entry, chooses between the
# run in one process and over several: neither is held to a layer. Prints every include that breaks
# the order and ends with status 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
  model) echo 0 ;;
  io | solver) echo 1 ;;
  run) echo 2 ;;
  parallel | coupling) echo 3 ;;
  *) echo -1 ;;
  esac
}

# Includes of a lower layer that the model still makes: the budget writes
# its own file with the whole-line writer, and initialization reads the
# initial-state file with the reader.
allowed=" src/model/budget.cpp:io/result_io.hpp src/model/initialize.cpp:io/read_alloc.hpp "

bad=0
for f in src/*/*.cpp src/*/*.hpp; do
  case "$f" in src/model/zelm.hpp | src/run/main.cpp) continue ;; esac
  layer=$(basename "$(dirname "$f")")
  own=$(rank "$layer")
  while IFS= read -r inc; do
    to=${inc%%/*}
    [ "$to" = "$layer" ] && continue
    theirs=$(rank "$to")
    if [ "$theirs" -lt "$own" ] && [ "$theirs" -ge 0 ]; then continue; fi
    case "$allowed" in *" $f:$inc "*) continue ;; esac
    echo "$f includes $inc: $to is not below $layer"
    bad=1
  done < <(sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$f")
done
exit $bad
