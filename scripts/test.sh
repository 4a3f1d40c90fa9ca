#!/usr/bin/env bash
# The one test command: installs what is missing, builds under the sanitizer preset and runs every
# test, then builds the desktop core's and the X11 backends' tests under ThreadSanitizer and runs
# them again, then the release program with its desktop session tests (the web engine does not run
# under the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Formatting comes first, so a file that strays from .clang-format fails the run before the build.
# Every C++ file git knows of or would add (tracked, or new and not ignored), outside third-party code.
# (A file deleted but not yet committed is left out.)
cxx_files=()
while IFS= read -r f; do
  if [[ -f $f ]]; then cxx_files+=("$f"); fi
done < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' ':!:third_party/' ':!:build/')
if ((${#cxx_files[@]})); then
  clang-format --dry-run -Werror "${cxx_files[@]}"
fi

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

# The real program under Xvfb, openbox, a session bus and GNOME Keyring; screenshots go to
# build/release/desktop-screenshots.
cmake --preset release -DQUORVEL_WEB_FILES=ON -DQUORVEL_DESKTOP_SESSION_TESTS=ON >/dev/null
cmake --build --preset release -j "$jobs" --target quorvel quorvel_desktop_session_tests
ctest --test-dir build/release/apps/desktop/native/src/platform/linux -L desktop_session -j "$jobs" \
  --output-on-failure
