#!/usr/bin/env bash
# `make test-fresh` (root): what a new machine sees. Makes a minimal Debian 12
# root with mmdebstrap from this machine's configured package sources, puts a
# clean clone of the committed HEAD in it and runs `make test` there (which
# installs every package the build and the tests need), then `make package`.
# The .deb it makes is installed with `apt-get install ./pkg.deb` into a second
# fresh root, where the demo runs from the installed package.
#
# Each root is entered with chroot in a mount namespace of its own (unshare):
# a new proc, a /dev of a few device nodes, a tmpfs /tmp; nothing of the
# host's file system, so nothing of its installed packages, is visible. The
# mounts go with the namespace; the roots are removed on every exit.
#
# Arguments: host packages it needs (the Makefile's FRESH_PACKAGES), installed
# first when missing. PCM_FRESH_KEEP=1 keeps the work directory for a look.
#
# The whole script is one compound command, read before it runs, so that an
# edit of this file during a run does not change the run.
{
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SUITE=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "error: make test-fresh must run as root: it makes Debian roots with mmdebstrap and enters them with chroot" >&2
  exit 1
fi
[ $# -eq 0 ] || bash "$ROOT/tools/install-deps.sh" "$@"

WORK=$(mktemp -d /var/tmp/pcm-fresh.XXXXXX)
NS_PID=
# Whether a process still runs in one of the roots.
in_use() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/root" 2>/dev/null)" in "$WORK"/*) return 0 ;; esac
  done
  return 1
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # unshare ignores SIGTERM while it waits; killed, it takes the namespace's
  # first process with it (--kill-child), and so every process of the
  # namespace, whose mounts then go: only plain directories are left here.
  if [ -n "$NS_PID" ]; then
    kill -KILL "$NS_PID" 2>/dev/null || true
    wait "$NS_PID" 2>/dev/null || true
  fi
  local tries=0
  while in_use && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if [ "${PCM_FRESH_KEEP:-}" = 1 ]; then
    echo "kept: $WORK" >&2
  else
    rm -rf --one-file-system "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The machine's package sources, as apt reads them: sources.list and the
# *.list and *.sources files of sources.list.d (others are not read by apt).
SOURCES=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$f" && SOURCES+=("$f")
done
if [ ${#SOURCES[@]} -eq 0 ]; then
  echo "error: no package sources configured in /etc/apt/sources.list{,.d}" >&2
  exit 1
fi

# make_root DIR [PACKAGE...]: a minimal root (essential packages and apt) with
# the keyrings the sources name, and the files a fresh install has that
# mmdebstrap leaves out.
make_root() {
  local dir=$1
  shift
  local include=()
  [ $# -eq 0 ] || include=("--include=$(IFS=,; echo "$*")")
  local start=$SECONDS
  mmdebstrap --quiet --mode=root --variant=apt "${include[@]}" "$SUITE" "$dir" "${SOURCES[@]}"
  local key
  for key in $(sed -n 's/^[[:space:]]*Signed-By:[[:space:]]*\(\/[^[:space:]]*\).*/\1/p;
                      s/.*signed-by=\(\/[^] ]*\).*/\1/p' "${SOURCES[@]}" | sort -u); do
    if [ -f "$key" ] && [ ! -e "$dir$key" ]; then
      mkdir -p "$(dirname "$dir$key")"
      cp "$key" "$dir$key"
    fi
  done
  [ -s "$dir/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$dir/etc/hosts"
  echo "== fresh root $dir in $((SECONDS - start)) s"
}

# in_root DIR COMMAND: runs the shell command in DIR as root, in a private
# mount and PID namespace, with a clean environment.
in_root() {
  local dir=$1 cmd=$2
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$dir/proc" \
    /bin/bash -euc '
      dir=$1 cmd=$2
      mount -t tmpfs -o mode=0755,nosuid tmpfs "$dir/dev"
      for node in null zero full random urandom tty; do
        touch "$dir/dev/$node"
        mount --bind "/dev/$node" "$dir/dev/$node"
      done
      mkdir "$dir/dev/pts" "$dir/dev/shm"
      mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dir/dev/pts"
      ln -s pts/ptmx "$dir/dev/ptmx"
      mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dir/dev/shm"
      ln -s /proc/self/fd "$dir/dev/fd"
      ln -s /proc/self/fd/0 "$dir/dev/stdin"
      ln -s /proc/self/fd/1 "$dir/dev/stdout"
      ln -s /proc/self/fd/2 "$dir/dev/stderr"
      mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dir/tmp"
      exec chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${CI:+CI=$CI} /bin/bash -euc "$cmd"
    ' in-root "$dir" "$cmd" </dev/null &
  NS_PID=$!
  local rc=0
  wait "$NS_PID" || rc=$?
  # Cleared only once it has ended (a signal ends the wait early).
  kill -0 "$NS_PID" 2>/dev/null || NS_PID=
  return "$rc"
}

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

total=$SECONDS
BUILD_ROOT=$WORK/build-root
make_root "$BUILD_ROOT" make
git clone --quiet --no-hardlinks "$ROOT" "$BUILD_ROOT/src"
echo "== make test in the fresh root (commit $(git -C "$BUILD_ROOT/src" rev-parse --short HEAD))"
start=$SECONDS
in_root "$BUILD_ROOT" 'cd /src && make test'
echo "== make test in the fresh root passed in $(minutes $((SECONDS - start)))"
in_root "$BUILD_ROOT" 'cd /src && { make package >/tmp/package.log 2>&1 || { cat /tmp/package.log; exit 1; }; }'
debs=("$BUILD_ROOT"/src/build/packages/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "error: make package made no single .deb" >&2; exit 1; }

INSTALL_ROOT=$WORK/install-root
make_root "$INSTALL_ROOT"
deb=$(basename "${debs[0]}")
cp "${debs[0]}" "$INSTALL_ROOT/root/$deb"
mkdir "$INSTALL_ROOT/root/demo"
cp -r "$BUILD_ROOT/src/examples" "$BUILD_ROOT/src/tools" "$INSTALL_ROOT/root/demo/"
echo "== apt-get install ./$deb in a second fresh root, and the demo from it"
in_root "$INSTALL_ROOT" "
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends ./root/$deb >/dev/null
  cloudmgr-store --help >/dev/null
  pycloudmgr-doctor --help >/dev/null
  test -f /usr/share/man/man1/cloudmgr-store.1
  test -f /usr/share/bash-completion/completions/cloudmgr-store
  PCM_DEMO_TREE=/opt/pycloudmgr bash /root/demo/tools/run-demo.sh
  removed=\$(apt-get remove -y -qq pycloudmgr 2>&1)
  if printf '%s\\n' \"\$removed\" | grep -i warning; then exit 1; fi
  test ! -e /opt/pycloudmgr && test ! -e /usr/bin/cloudmgr-store"
echo "== test-fresh passed in $(minutes $((SECONDS - total)))"
exit 0
}
