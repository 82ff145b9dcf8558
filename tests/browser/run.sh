#!/usr/bin/env bash
# Runs the browser test against a built service binary:
#   tests/browser/run.sh build/debug/src/main/tolvek
# Installs the node modules from the committed lock file when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-${TOLVEK_BINARY:-$here/../../build/debug/src/main/tolvek}}")"
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  # The lock file pins every package, so ci installs exactly that, from the cache when offline.
  npm ci --no-audit --no-fund --prefer-offline >/dev/null
fi
exec node e2e.mjs "$binary"
