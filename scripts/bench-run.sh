#!/usr/bin/env bash
# Whole-run benchmark: generates the synthetic valley at several sizes, runs
# zelm on each over the same simulated span, and reports per run the wall
# time, the peak memory and the solver's statistics (from the run's
# "<project>.stats" file).
#
#   scripts/bench-run.sh [options]
#
#   --sizes "N ..."    element counts to generate (default "1000 10000 100000")
#   --days D           simulated span in days, the same for every size
#                      (default 1: on the cold early-March valley the first
#                      storm falls as snow and rain in the morning, the snow
#                      melts in the afternoon, and the valley drains in the
#                      evening)
#   --gen-args "..."   options for zelm_gen (see zelm_gen --help); default
#                      "--reltol 1e-3 --abstol 1e-4 --output-spacing 60", the tolerances
#                      and the hourly output times of the figures in
#                      docs/PERFORMANCE.md; the tolerances are those of the
#                      example valley
#   --build DIR        build directory (default build/); zelm and zelm_gen
#                      are built there (RelWithDebInfo) unless --zelm and
#                      --gen name programs to use instead
#   --zelm PATH        the zelm program to run
#   --zelm-args "..."  options for zelm (for example "--threads=8")
#   --gen PATH         the zelm_gen program to use
#   --work DIR         where projects and results go (default out/bench-run);
#                      WORK/N/ keeps each run's console output, time report,
#                      statistics and result files
#   --compare DIR      a WORK directory of an earlier run of this script with
#                      the same sizes and options: every result file of each
#                      run must be byte-identical to the earlier one (cmp);
#                      a difference ends the script with status 1
#
# Prints a Markdown table on standard output. A run that fails ends the
# script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="1000 10000 100000"
days=1
gen_args="--reltol 1e-3 --abstol 1e-4 --output-spacing 60"
build=build
zelm=""
zelm_args=""
gen=""
work=out/bench-run
compare=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --days) days="$2"; shift 2 ;;
    --gen-args) gen_args="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --zelm) zelm="$2"; shift 2 ;;
    --zelm-args) zelm_args="$2"; shift 2 ;;
    --gen) gen="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --compare) compare="$2"; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-run.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -z "$zelm" ] || [ -z "$gen" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target zelm zelm_gen >/dev/null
  [ -n "$zelm" ] || zelm="$build/zelm"
  [ -n "$gen" ] || gen="$build/tools/zelm_gen"
fi
zelm="$(cd "$(dirname "$zelm")" && pwd)/$(basename "$zelm")"
gen="$(cd "$(dirname "$gen")" && pwd)/$(basename "$gen")"
for p in "$zelm" "$gen"; do
  [ -x "$p" ] || { echo "bench-run.sh: $p: no such program" >&2; exit 1; }
done

# Value of a "name value" line of a statistics file ("-" without the file).
stat() {
  if [ -f "$2" ]; then awk -v k="$1" '$1 == k { print $2 }' "$2"; else echo -; fi
}

echo "| elements | segments | wall s | user s | peak MiB | steps | rhs evals | lin rhs evals | nonlin iters | lin iters | err-test fails | conv fails | output lines | wall us per element per evaluation |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
status=0
for n in $sizes; do
  dir="$work/$n"
  rm -rf "$dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2086  # the generator's options are split on purpose
  "$gen" --elements "$n" --days "$days" $gen_args "$dir/valley" \
    >"$dir/generator.txt"
  # shellcheck disable=SC2086  # zelm's options are split on purpose
  if ! (cd "$dir" &&
        /usr/bin/time -v -o time.txt "$zelm" $zelm_args valley >console.txt)
  then
    echo "bench-run.sh: the run of $n elements failed:" >&2
    tail -c 400 "$dir/console.txt" >&2
    exit 1
  fi
  ne=$(awk 'NR == 1 { print $1 }' "$dir/valley.mesh")
  nr=$(awk 'NR == 1 { print $1 }' "$dir/valley.riv")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
           n = split($2, p, ":"); s = 0
           for (k = 1; k <= n; k++) s = s * 60 + p[k]
           printf "%.2f", s }' "$dir/time.txt")
  user=$(awk -F': ' '/User time/ { printf "%.2f", $2 }' "$dir/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' \
        "$dir/time.txt")
  st="$dir/valley.stats"
  rhs=$(stat rhs_evals "$st")
  lrhs=$(stat lin_rhs_evals "$st")
  # The driver evaluates the right-hand side once more per output time.
  outs=$(wc -l <"$dir/valley.GW")
  per=-
  if [ "$rhs" != - ]; then
    evals=$((rhs + lrhs + outs))
    per=$(awk -v w="$wall" -v e="$evals" -v n="$ne" \
          'BEGIN { printf "%.3f", 1e6 * w / e / n }')
  fi
  echo "| $ne | $nr | $wall | $user | $rss | $(stat steps "$st") | $rhs |" \
       "$lrhs | $(stat nonlin_iters "$st") | $(stat lin_iters "$st") |" \
       "$(stat err_test_fails "$st") | $(stat nonlin_conv_fails "$st") |" \
       "$outs | $per |"
  if [ -n "$compare" ]; then
    same=0
    for f in "$compare/$n"/valley.*; do
      case "$f" in
        *.riv|*.mesh|*.att|*.soil|*.geol|*.lc|*.forc|*.ibc|*.para|*.calib|\
        *.stats) continue ;;
      esac
      if cmp -s "$f" "$dir/$(basename "$f")"; then
        same=$((same + 1))
      else
        echo "bench-run.sh: $dir/$(basename "$f") differs from $f" >&2
        status=1
      fi
    done
    echo "bench-run.sh: $n elements: $same result files byte-identical to" \
         "$compare/$n" >&2
    if [ "$same" -lt 23 ]; then
      echo "bench-run.sh: expected at least the 23 result files identical" >&2
      status=1
    fi
  fi
done
exit "$status"
