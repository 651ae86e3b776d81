#!/usr/bin/env bash
# pytest under Debian's interpreter; a run that collects no test fails.
set -uo pipefail
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
rc=$?
[ $rc -ne 5 ] || { echo "error: no tests were collected" >&2; rc=1; }
exit $rc
