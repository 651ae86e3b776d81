# Helpers shared by the engine scripts (sourced).

# True when PID runs and its command line names the folder DIR, so a stale
# pid file never makes us signal another program.
pid_is_ours() {
  local pid=$1 dir
  dir=$(cd "$2" && pwd)
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir"
}

# Waits up to SECONDS for the PIDs to end, then KILLs those still running.
wait_pids() {
  local seconds=$1 pid left
  shift
  for _ in $(seq 1 $((seconds * 10))); do
    left=0
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null; then left=1; fi
    done
    [ $left -eq 1 ] || return 0
    sleep 0.1
  done
  for pid in "$@"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "pid $pid did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# Milliseconds since the epoch.
ms() { echo $(($(date +%s%N) / 1000000)); }

# with_engines NAME UP DOWN COMMAND [ARGS...]: makes a temporary folder
# /tmp/cloud-NAME.XXXXXX, runs the caller's function UP with it, then
# COMMAND, and on every exit (also a start that fails half-way) the
# function DOWN with it; the folder is removed unless the run failed or
# KEEP_DIR is set. Exits with COMMAND's status (or 1 when DOWN failed).
with_engines() {
  local name=$1 up=$2 down=$3 t0 rc
  shift 3
  ENGINES_DIR=$(mktemp -d "/tmp/cloud-$name.XXXXXX")
  chmod 0711 "$ENGINES_DIR" # the postgres user passes through
  trap '_with_engines_end "$?" '"$name $down" EXIT
  trap 'exit 130' INT TERM
  t0=$(ms)
  "$up" "$ENGINES_DIR"
  echo "== $name started in $(($(ms) - t0)) ms"
  set +e
  "$@"
  rc=$?
  set -e
  exit $rc
}

_with_engines_end() {
  local rc=$1 name=$2 down=$3 t
  t=$(ms)
  "$down" "$ENGINES_DIR" || rc=1
  echo "== $name stopped in $(($(ms) - t)) ms"
  if [ -n "${KEEP_DIR:-}" ] || [ "$rc" -ne 0 ]; then
    echo "$name folders and logs kept in $ENGINES_DIR"
  else
    rm -rf "$ENGINES_DIR"
  fi
  exit "$rc"
}
