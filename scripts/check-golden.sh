#!/usr/bin/env bash
# The golden values the tests read, regenerated from their reference scripts
# and compared with the files in the repository: the right-hand side of the
# test catchments (tests/data/rhs/reference.py writes golden_*.txt) and the
# land-surface step (tests/data/lsm/land_surface_reference.py prints the
# rows of the case table in tests/model/is_sm_et_test.cpp). A law changed in
# a reference script without its golden values, or the other way round,
# fails here. Takes about a second.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's Python: the reference scripts need nothing but the standard
# library, but the interpreter first on PATH may be another.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

cp tests/data/rhs/reference.py "$tmp/"
(cd "$tmp" && "$py" reference.py)
for f in "$tmp"/golden_*.txt; do
  name=$(basename "$f")
  if ! cmp -s "$f" "tests/data/rhs/$name"; then
    echo "golden: tests/data/rhs/$name differs from what reference.py writes"
    diff "tests/data/rhs/$name" "$f" | head -n 10 || true
    status=1
  fi
done
for f in tests/data/rhs/golden_*.txt; do
  if [ ! -e "$tmp/$(basename "$f")" ]; then
    echo "golden: $f is no longer written by reference.py"
    status=1
  fi
done

"$py" tests/data/lsm/land_surface_reference.py > "$tmp/lsm_rows.txt"
awk '/clang-format off/{f=1; next} /clang-format on/{f=0} f' \
  tests/model/is_sm_et_test.cpp > "$tmp/lsm_table.txt"
if ! cmp -s "$tmp/lsm_rows.txt" "$tmp/lsm_table.txt"; then
  echo "golden: the case table of tests/model/is_sm_et_test.cpp differs from" \
    "what land_surface_reference.py prints"
  diff "$tmp/lsm_table.txt" "$tmp/lsm_rows.txt" | head -n 10 || true
  status=1
fi
[ "$status" -eq 0 ] && echo "golden: every golden file matches its reference script"
exit "$status"
