#!/bin/bash
# Runs two builds of zelm side by side on the generated valleys in every
# mode and compares everything they write, byte for byte: the result files,
# the console text (standard output and error), .stats, .budget, the saved
# states and the NetCDF files.
#
#   scripts/compare-runs.sh BEFORE_BUILD AFTER_BUILD [WORKDIR]
#
# BEFORE_BUILD and AFTER_BUILD are build directories (each with zelm and
# tools/zelm_gen). Valleys: surface modes 1 and 2 x river modes 1 and 2 x
# outlet codes -1 to -4, each run plain and with --sharp-thresholds,
# --linear-solver=klu, --save-state, --netcdf and --check, in one process;
# over 3 processes every valley plain and the options on the valleys of
# outlet code -3. Prints one line per difference and a summary; status 1 when
# anything differs. The wall-clock lines of .stats and mpirun's job number in
# its messages are left out of the comparison.
set -u
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# One thread a process (the results are the same for every thread count), and
# waiting processes that yield their core: the machine may be shared.
export OMP_NUM_THREADS=1 OMPI_MCA_mpi_yield_when_idle=1

# One run of one valley by both builds: VALLEY PROCESSES OPTION.
if [ "${1:-}" = --one ]; then
  v=$2 np=$3 opt=$4
  a=""
  [ "$opt" = plain ] || a="$opt"
  for side in before after; do
    eval "bin=\$$side"
    d="$work/$side/$v"
    out="run-$np-${opt#--}"
    mkdir -p "$d/$out"
    if [ "$np" = 1 ]; then
      (cd "$d" && timeout 300 "$bin/zelm" $a --output-dir="$out" v \
        >"$out/console.txt" 2>"$out/stderr.txt"; echo $? >"$out/status")
    else
      (cd "$d" && timeout 300 mpirun --oversubscribe -n "$np" "$bin/zelm" \
        $a --output-dir="$out" v >"$out/console.txt" 2>"$out/stderr.txt"
        echo $? >"$out/status")
    fi
  done
  exit 0
fi

before=$(cd "$1" && pwd) after=$(cd "$2" && pwd)
work=${3:-$(mktemp -d)}
mkdir -p "$work"
export before after work
options="plain --sharp-thresholds --linear-solver=klu --save-state=300 --netcdf --check"

jobs="$work/jobs"
: >"$jobs"
for s in 1 2; do for r in 1 2; do for o in 1 2 3 4; do
  v="s${s}r${r}o${o}"
  for side in before after; do
    d="$work/$side/$v"
    mkdir -p "$d"
    eval "bin=\$$side"
    "$bin/tools/zelm_gen" --elements 100 --days 0.5 --surf-mode $s \
      --riv-mode $r --outlet -$o "$d/v" >/dev/null
  done
  for opt in $options; do
    echo "$v 1 $opt" >>"$jobs"
    if [ $o = 3 ] || [ $opt = plain ]; then echo "$v 3 $opt" >>"$jobs"; fi
  done
done; done; done
xargs -P 4 -L 1 "$0" --one <"$jobs"

files=0 diffs=0
for b in "$work"/before/*/run-*/*; do
  a=$(echo "$b" | sed "s|$work/before/|$work/after/|")
  files=$((files + 1))
  # Wall-clock lines of .stats and mpirun's job number are no results.
  case "$b" in
  *.stats) same() { cmp -s <(grep -v '_seconds ' "$1") <(grep -v '_seconds ' "$2"); } ;;
  */stderr.txt) same() { cmp -s <(grep -v 'Process name:' "$1") <(grep -v 'Process name:' "$2"); } ;;
  *) same() { cmp -s "$1" "$2"; } ;;
  esac
  if ! same "$b" "$a"; then
    diffs=$((diffs + 1))
    echo "differs: ${b#"$work"/before/}"
  fi
done
runs=$(wc -l <"$jobs")
echo "$runs runs per build, $files files compared, $diffs differ ($work)"
[ $diffs = 0 ]
