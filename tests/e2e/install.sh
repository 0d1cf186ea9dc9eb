#!/usr/bin/env bash
# Installs the e2e suite's npm packages exactly as package-lock.json pins them, into
# tests/e2e/node_modules. Quick when they already are; safe to call from parallel runs.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install.sh: Node.js 20 or later with npm is needed for the e2e tests" >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "install.sh: Node.js $(node --version) is too old; the e2e tests need 20 or later" >&2
  exit 1
fi

# One installer at a time; the lock is on this folder, so no lock file is left behind.
exec 9<.
flock 9

stamp=node_modules/.installed-from-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
