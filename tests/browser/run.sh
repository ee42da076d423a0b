#!/usr/bin/env bash
# Runs the dashboard's browser test against the gateway of a build folder.
# Usage: tests/browser/run.sh <build-dir>
# Installs the pinned playwright-core (package-lock.json) into this folder when it is missing; the
# browser itself is Debian's Chromium, never a downloaded one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
cd "$here"

if [[ ! -f node_modules/playwright-core/package.json ]]; then
  # Two build folders may run this at once; one install is enough.
  (
    flock 9
    if [[ ! -f node_modules/playwright-core/package.json ]]; then
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline --loglevel=error
    fi
  ) 9>"${TMPDIR:-/tmp}/quen-mark-browser-npm.lock"
fi

exec node dashboard.test.mjs "$build"
