#!/usr/bin/env bash
# Type-checks the Python layer (python/pycloudmgr), the stubs of the module
# and the proxy (python/stubs) and examples/ with mypy (python/mypy.ini), then
# compares the stubs with the module and the proxy staged in the build in $1
# (mypy's stubtest): a function, constant or method without its stub fails.
set -uo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
status=0
cd "$ROOT/python"
export MYPY_CACHE_DIR="$BUILD/mypy-cache"
/usr/bin/python3 -m mypy --config-file mypy.ini pycloudmgr stubs/*.pyi ../examples || status=1
PYTHONPATH="$BUILD/stage/Python" MYPYPATH="$ROOT/python/stubs" \
  /usr/bin/python3 -m mypy.stubtest --mypy-config-file mypy.ini \
    --allowlist stubtest-allowlist.txt _PyCloudMgrWrapper PyCloudMgrWrapper || status=1
exit $status
