#!/usr/bin/env bash
# Runs every browser test file here (*.mjs) against a built service binary, one
# file at a time, since each starts the service on the fixed port 8080:
#   tests/browser/run.sh build/debug/src/main/tolvek
# Installs the node modules from the committed lock file when they are missing.
#
# Each test sets its own time limit; a file that runs past BROWSER_FILE_TIMEOUT
# seconds (180) is stopped and fails, and so does a test in it without a limit
# of its own that runs that long, so that a hang fails within minutes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-${TOLVEK_BINARY:-$here/../../build/debug/src/main/tolvek}}")"
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  # The lock file pins every package, so ci installs exactly that, from the cache when offline.
  npm ci --no-audit --no-fund --prefer-offline >/dev/null
fi
files=(*.mjs)
export TOLVEK_BINARY="$binary"
exec node --test --test-concurrency=1 --test-timeout="$((${BROWSER_FILE_TIMEOUT:-180} * 1000))" "${files[@]}"
