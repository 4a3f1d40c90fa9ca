#!/usr/bin/env bash
# The one test command: installs what is missing, builds under the sanitizer preset and runs every
# test, then builds the desktop core's tests under ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The web front end, installed from its lock file, type-checked and built into apps/desktop/dist,
# which the native build embeds; its browser harness runs under ctest with the rest.
(cd apps/desktop/web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent typecheck &&
  npm run --silent build -- --logLevel warn)

jobs=$(nproc)
cmake --preset test -DQUORVEL_WEB_FILES=ON >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
