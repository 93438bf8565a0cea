#!/usr/bin/env bash
# Whole-run benchmark: generates the synthetic valley at several sizes, runs
# zelm on each over the same simulated span, and reports per run the wall
# time, the peak memory and the solver's statistics (from the run's
# "<project>.stats" file).
#
#   scripts/bench-run.sh [--sizes "1000 10000 100000"] [--days D]
#                        [--build DIR] [--work DIR]
#
#   --sizes   element counts to generate (default "1000 10000 100000")
#   --days    simulated span in days, the same for every size (default 7:
#             the first storms fall as snow and rain on a cold early-March
#             catchment, the snow melts in the afternoons, and the valley
#             drains between storms)
#   --build   build directory (default build/); zelm and zelm_gen are built
#             there in RelWithDebInfo when missing or out of date
#   --work    where the projects and their results go (default out/bench-run)
#
# Prints a Markdown table on standard output; each run's console output,
# time report and statistics stay in WORK/N/. A run that fails stops the
# script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="1000 10000 100000"
days=7
build=build
work=out/bench-run
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --days) days="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-run.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zelm zelm_gen >/dev/null
zelm="$(cd "$build" && pwd)/zelm"
gen="$(cd "$build" && pwd)/tools/zelm_gen"
[ -x "$zelm" ] && [ -x "$gen" ] || {
  echo "bench-run.sh: zelm or zelm_gen missing in $build" >&2
  exit 1
}

# Value of a "name value" line of a statistics file.
stat() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

echo "| elements | segments | wall s | peak MiB | steps | rhs evals | lin rhs evals | nonlin iters | lin iters | err-test fails | conv fails | ms per rhs eval | ns per element per rhs eval |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for n in $sizes; do
  dir="$work/$n"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$gen" --elements "$n" --days "$days" "$dir/valley" >"$dir/generator.txt"
  (cd "$dir" && /usr/bin/time -v -o time.txt "$zelm" valley >console.txt) || {
    echo "bench-run.sh: the run of $n elements failed (see $dir)" >&2
    exit 1
  }
  ne=$(awk 'NR == 1 { print $1 }' "$dir/valley.mesh")
  nr=$(awk 'NR == 1 { print $1 }' "$dir/valley.riv")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
           n = split($2, p, ":"); s = 0
           for (k = 1; k <= n; k++) s = s * 60 + p[k]
           printf "%.2f", s }' "$dir/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' \
        "$dir/time.txt")
  st="$dir/valley.stats"
  rhs=$(stat rhs_evals "$st")
  lrhs=$(stat lin_rhs_evals "$st")
  # Every right-hand-side evaluation of the run: the solver's own, its
  # linear solver's, and the driver's one per output time.
  outs=$(awk 'NR > 0' "$dir/valley.GW" | wc -l)
  evals=$((rhs + lrhs + outs))
  per_eval=$(awk -v w="$wall" -v e="$evals" 'BEGIN { printf "%.3f", 1000 * w / e }')
  per_ele=$(awk -v w="$wall" -v e="$evals" -v n="$ne" -v r="$nr" \
            'BEGIN { printf "%.0f", 1e9 * w / e / (n + r) }')
  echo "| $ne | $nr | $wall | $rss | $(stat steps "$st") | $rhs | $lrhs |" \
       "$(stat nonlin_iters "$st") | $(stat lin_iters "$st") |" \
       "$(stat err_test_fails "$st") | $(stat nonlin_conv_fails "$st") |" \
       "$per_eval | $per_ele |"
done
