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
