#!/usr/bin/env bash
# Runs e2e test files against a build's programs with node's test runner:
#   tests/e2e/run.sh BIN_DIR OUTPUT_DIR FILE...
# BIN_DIR holds tidewell, bkf-redeem-helper and resources/syncthing/syncthing;
# screenshots and logs go below OUTPUT_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 3 ]; then
  echo "usage: $0 BIN_DIR OUTPUT_DIR FILE..." >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
shift 2

"$here/install.sh"
for need in Xvfb:xvfb import:imagemagick unshare:util-linux setpriv:util-linux; do
  if ! command -v "${need%%:*}" >/dev/null; then
    echo "run.sh: ${need%%:*} is missing: install the Debian package ${need#*:} (scripts/setup does)" >&2
    exit 1
  fi
done

export TIDEWELL_BIN_DIR="$bin" E2E_OUTPUT_DIR="$out"
cd "$here"
# A loopback of its own where the system allows one (root, as in CI): the engine's fixed
# address 127.0.0.1:8384 and the peers' ports are then this run's alone, so runs of
# several suites go side by side. TIDEWELL_E2E_SHARED_NETWORK=1 keeps the host's.
# X servers pick their display number by the sockets they can bind, which a network of
# its own no longer shares: each run also gets its own socket folder and folder of
# compiled keymaps, else servers of two runs take one number and overwrite each other's.
if [ -z "${TIDEWELL_E2E_SHARED_NETWORK:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  mkdir -p /tmp/.X11-unix /var/lib/xkb
  exec unshare --net --mount -- sh -c '
    ip link set lo up &&
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
    mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb &&
    exec "$@"' run.sh node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 "$@"
