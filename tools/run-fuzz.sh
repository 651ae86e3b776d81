#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in their own build directory and
# runs each for a short, bounded time on a copy of its corpus from
# tests/fuzz/corpus/ (the copy takes the new inputs, the repository's corpus
# stays as it is). A crash, sanitizer report, leak or hang fails the run; the
# input that caused it is kept in <fuzz build>/fuzz/artifacts/.
#
#   PCM_FUZZ_BUILD    build directory (default build-fuzz)
#   PCM_FUZZ_SECONDS  time per target (default 20); the targets run side by side
#   PCM_FUZZ_RUNS     most inputs per target (default 2000000)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_BUILD=${PCM_FUZZ_BUILD:-$ROOT/build-fuzz}
FUZZ_SECONDS=${PCM_FUZZ_SECONDS:-20}
FUZZ_RUNS=${PCM_FUZZ_RUNS:-2000000}
JOBS=${JOBS:-$(nproc)}
TARGETS=(registry cloudpath utf8 settings config pyargs)

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "error: the fuzzers need clang and clang++ (Debian: clang libclang-rt-14-dev)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- configuring $FUZZ_BUILD with clang++"
if ! cmake -S "$ROOT" -B "$FUZZ_BUILD" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DPCM_FUZZ=ON \
    -DPython3_EXECUTABLE=/usr/bin/python3 >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  exit 1
fi
if ! cmake --build "$FUZZ_BUILD" -j "$JOBS" \
    --target "${TARGETS[@]/#/fuzz_}" >/dev/null; then
  cmake --build "$FUZZ_BUILD" -j 1 --target "${TARGETS[@]/#/fuzz_}" >&2
  exit 1
fi

artifacts="$FUZZ_BUILD/fuzz/artifacts"
mkdir -p "$artifacts"

declare -A pids
for t in "${TARGETS[@]}"; do
  cp -R "$ROOT/tests/fuzz/corpus/$t" "$work/$t"
  echo "-- fuzz_$t: ${FUZZ_SECONDS}s, at most $FUZZ_RUNS inputs, $(ls "$work/$t" | wc -l) seeds"
  # Leaks and undefined behaviour are failures like crashes; an input that
  # takes over 10 s or 2 GiB counts as a hang.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$FUZZ_BUILD/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" \
      -runs="$FUZZ_RUNS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$work/$t" >"$work/$t.log" 2>&1 &
  pids[$t]=$!
done

status=0
for t in "${TARGETS[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -n 1)
    echo "-- fuzz_$t: passed, ${runs:-?} inputs, ${cov:-cov: ?} edges"
  else
    status=1
    echo "error: fuzz_$t failed; its report:" >&2
    grep -E -m 5 'invariant broken|ERROR:|runtime error|SUMMARY' "$work/$t.log" >&2
    grep -v -E '^#[0-9]+\s' "$work/$t.log" | tail -n 40 >&2
    echo "error: the failing input is in $artifacts/ (rerun: $FUZZ_BUILD/fuzz/fuzz_$t <file>)" >&2
  fi
done
exit $status
