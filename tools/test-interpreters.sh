#!/usr/bin/env bash
# Builds the module, the library and the store tool for every CPython on this
# machine (/usr/bin/python3.*, /usr/local/bin/python3*, ~/.pyenv/versions/*)
# that is supported (3.8 to 3.13) and has its development headers, each in
# build-interp/<version>/, and smoke-tests it: the module imports under its
# ABI-tagged name and the demo runs against a fresh store. Prints one line per
# interpreter; fails when a supported interpreter with headers fails.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${PCM_INTERP_BUILD:-$ROOT/build-interp}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$OUT"

candidates=()
for p in /usr/bin/python3.* /usr/local/bin/python3* "$HOME"/.pyenv/versions/*/bin/python3; do
  [[ -x "$p" && "$p" != *-config && "$p" != *m-config ]] && candidates+=("$p")
done

declare -A seen
status=0
for python in "${candidates[@]}"; do
  real=$(readlink -f "$python")
  [[ -n "${seen[$real]:-}" ]] && continue
  seen[$real]=1
  info=$("$python" -c 'import sys, sysconfig, os
print("%d.%d.%d" % sys.version_info[:3], sys.version_info[0] * 100 + sys.version_info[1],
      os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null)
  if [[ -z "$info" ]]; then
    echo "skip  $python: does not run"
    continue
  fi
  read -r version number headers <<<"$info"
  if (( number < 308 || number > 313 )); then
    echo "skip  $python ($version): not supported (3.8 to 3.13)"
    continue
  fi
  if [[ "$headers" != True ]]; then
    echo "skip  $python ($version): no development headers"
    continue
  fi
  build="$OUT/$version"
  log="$build.log"
  if ! { cmake -S "$ROOT" -B "$build" -DPython3_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$build" -j "$JOBS" --target pcm_module cloudmgr_dll cloudmgr-store \
           pcm_python_layer; } >"$log" 2>&1; then
    echo "FAIL  $python ($version): build failed; see $log"
    status=1
    continue
  fi
  if ! imported=$("$python" -c 'import sys, sysconfig
sys.path.insert(0, sys.argv[1])
import _PyCloudMgrWrapper, PyCloudMgrWrapper, pycloudmgr
assert _PyCloudMgrWrapper.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
print(_PyCloudMgrWrapper.__file__.rsplit("/", 1)[1])' "$build/stage/Python" 2>&1); then
    echo "FAIL  $python ($version): import failed: $(tail -n 1 <<<"$imported")"
    status=1
    continue
  fi
  if ! PCM_DEMO_PYTHON="$python" bash "$ROOT/tools/run-demo.sh" "$build" >>"$log" 2>&1; then
    echo "FAIL  $python ($version): the demo failed; see $log"
    status=1
    continue
  fi
  echo "ok    $python ($version): $imported imports, the demo runs"
done
exit $status
