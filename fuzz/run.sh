#!/usr/bin/env bash
# Builds the input reader's fuzz target with clang and runs it for a bounded
# time on a corpus seeded with the reader's test projects.
#   fuzz/run.sh            60 seconds of fuzzing
#   FUZZ_SECONDS=600 fuzz/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build-fuzz
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang
       -DCMAKE_CXX_COMPILER=clang++ -DZELM_FUZZ=ON -DZELM_SANITIZE=ON
       -DZELM_TESTS=OFF -DZELM_BENCHMARKS=OFF)
[ -n "${CI:-}" ] && flags+=(-DZELM_WERROR=ON)
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target zelm_reader_fuzz

# A fuzz input is the ten project files in reading order joined by '|'.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
exts=(riv mesh att soil geol lc forc ibc para calib)
for riv in tests/data/reader/*/*.riv; do
  base=${riv%.riv}
  seed="$corpus/$(basename "$(dirname "$riv")")"
  for i in "${!exts[@]}"; do
    [ "$i" -gt 0 ] && printf '|'
    cat "$base.${exts[$i]}"
  done >"$seed"
  tr -s '[:space:]' ' ' <"$seed" >"$seed.oneline"
done

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$dir/fuzz/zelm_reader_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 \
  -max_len=16384 -rss_limit_mb=2560 -print_final_stats=1 \
  -artifact_prefix="$dir/" "$corpus"
