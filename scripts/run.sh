#!/usr/bin/env bash
# Runs Quorvel on this desktop: installs what is missing, builds the web front end and the release
# program, and starts it (arguments are passed on, e.g. --background). Safe to run again: only what
# changed is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

(cd apps/desktop/web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent build -- --logLevel warn)

cmake --preset release -DQUORVEL_WEB_FILES=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvel

exec build/release/quorvel "$@"
