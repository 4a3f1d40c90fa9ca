#!/usr/bin/env bash
# The one test command: installs what is missing, builds under the sanitizer preset and runs every
# test, then builds the desktop core's tests under ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
