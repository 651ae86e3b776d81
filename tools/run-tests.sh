#!/usr/bin/env bash
# Runs every test suite against the build in $1: the C++ unit tests under
# ctest, then the fuzzers' bounded runs (tools/run-fuzz.sh) and the type check
# (tools/run-typecheck.sh), then the Python tests with Debian's interpreter. A suite that runs no test fails the run.
#
# In a sanitizer build (PCM_SANITIZE in the build's CMakeCache.txt) every
# sanitizer report fails the run. The interpreter is not instrumented, so the
# Python runs preload the sanitizer's run time ahead of the instrumented
# module and libraries, and leave out leak detection there: the leaks it
# would report are the interpreter's own allocations at exit.
set -uo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
status=0

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" 2>/dev/null | head -n 1
}
SANITIZE=$(cache_value PCM_SANITIZE)
CXX=$(cache_value CMAKE_CXX_COMPILER)
# The sanitizer's run time, and the C++ run time with it: the sanitizer binds
# its exception interceptors when it starts, before the interpreter loads the
# module that would bring libstdc++ in.
runtime() { "${CXX:-g++}" -print-file-name="$1"; }
PY_ENV=()
# pytest captures the test process's stderr, and a sanitizer report ends the
# process before the capture is shown: the Python runs write their reports to
# files instead, one per process, under $REPORTS/<suite>/ (@LOGS@ below).
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS"
case "$SANITIZE" in
  "") ;;
  address)
    asan=halt_on_error=1:exitcode=86:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1
    export ASAN_OPTIONS="$asan:detect_leaks=1"
    export UBSAN_OPTIONS=halt_on_error=1:exitcode=87:print_stacktrace=1
    # With PYTHONMALLOC=malloc every Python object comes from the sanitized
    # malloc, so a reference dropped too early shows as a use after free.
    PY_ENV=("LD_PRELOAD=$(runtime libasan.so):$(runtime libstdc++.so)"
            "ASAN_OPTIONS=$asan:detect_leaks=0:log_path=@LOGS@/asan"
            "UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=@LOGS@/ubsan"
            PYTHONMALLOC=malloc)
    ;;
  thread)
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
    PY_ENV=("LD_PRELOAD=$(runtime libtsan.so):$(runtime libstdc++.so)"
            "TSAN_OPTIONS=$TSAN_OPTIONS:log_path=@LOGS@/tsan" PYTHONMALLOC=malloc)
    ;;
  *)
    echo "error: unknown PCM_SANITIZE '$SANITIZE' in $BUILD" >&2
    exit 1
    ;;
esac
# Tests that need what a sanitizer changes (a real failed allocation under an
# address-space limit, say) can tell from this that they run under one.
export PCM_SANITIZE="$SANITIZE"
[ -n "$SANITIZE" ] && echo "== sanitizer build: $SANITIZE"

echo "== C++ tests (ctest)"
if ! ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)"; then
  status=1
fi

# The fuzzers carry their own sanitizers and do not depend on this build, so
# a sanitizer build leaves them to the plain `make test`.
if [ -z "$SANITIZE" ]; then
  echo "== Fuzzing (bounded runs)"
  bash "$ROOT/tools/run-fuzz.sh" || status=1
  echo "== Type check (mypy, stubtest)"
  bash "$ROOT/tools/run-typecheck.sh" "$BUILD" || status=1
fi

run_pytest() {
  local dir=$1
  echo "== Python tests: $dir"
  local logs="$REPORTS/${dir//\//_}"
  [ -n "$SANITIZE" ] && mkdir -p "$logs"
  env "${PY_ENV[@]//@LOGS@/$logs}" PCM_BUILD_DIR="$BUILD" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/$dir"
  local rc=$?
  if [ -n "$SANITIZE" ] && [ -n "$(ls -A "$logs")" ]; then
    echo "error: $SANITIZE sanitizer reports from $dir (kept in $logs):" >&2
    cat "$logs"/* >&2
    rc=1
  fi
  if [ $rc -eq 5 ]; then
    echo "error: no tests were collected in $dir" >&2
    rc=1
  fi
  [ $rc -eq 0 ] || status=1
}

run_pytest tests/python
run_pytest tests/e2e

exit $status
