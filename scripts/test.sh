#!/usr/bin/env bash
# The one test command: installs what is missing, builds under the sanitizer preset and runs every
# test there, the desktop session tests of the real program among them (the program under the
# sanitizers, WebKit's own processes as they are), then builds the desktop core's and the X11
# backends' tests under ThreadSanitizer and runs them again. The ThreadSanitizer tree builds while
# the tests of the first tree run.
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
cmake --preset test -DQUORVEL_WEB_FILES=ON -DQUORVEL_DESKTOP_SESSION_TESTS=ON >/dev/null
cmake --build --preset test -j "$jobs"

# While the tests of the first tree run, the ThreadSanitizer tree builds beside them under
# `nice -n 19`, taking the time the tests spend waiting on servers, browsers and clocks. Its output
# goes to its log under build/, shown when it fails.
cmake --preset tsan >/dev/null
mkdir -p build/logs
rm -f build/logs/*.status
background_build() {  # name, then cmake --build's arguments
  local name=$1
  shift
  local status=0
  nice -n 19 cmake --build "$@" >"build/logs/$name-build.log" 2>&1 || status=$?
  echo "$status" >"build/logs/$name.status"
  return "$status"
}
# In a session of its own (its id in build/logs/builder.pid), so that an early exit stops the whole
# build. A new session is also an autogroup of its own, in which nice -n 19 ranks the compiler only
# against itself: the session first lowers its whole autogroup, or it would take an equal share of
# the processors beside the tests.
rm -f build/logs/builder.pid
setsid bash -c "echo 19 >/proc/self/autogroup 2>/dev/null || true; echo \$\$ >build/logs/builder.pid; $(declare -f background_build)
  background_build tsan --preset tsan -j $jobs" &
stop_builder() {
  if [[ -f build/logs/builder.pid ]]; then kill -- -"$(<build/logs/builder.pid)" 2>/dev/null || true; fi
}
trap stop_builder EXIT
await_build() {
  local name=$1
  while [[ ! -f build/logs/$name.status ]]; do
    if [[ -f build/logs/builder.pid ]] && ! kill -0 "$(<build/logs/builder.pid)" 2>/dev/null &&
      [[ ! -f build/logs/$name.status ]]; then
      echo "the $name build stopped without a status" >&2
      exit 1
    fi
    sleep 1
  done
  if [[ $(<"build/logs/$name.status") != 0 ]]; then
    tail -n 60 "build/logs/$name-build.log" >&2
    echo "the $name build failed: build/logs/$name-build.log" >&2
    exit 1
  fi
  echo "the $name tree is built (build/logs/$name-build.log)"
}

# The desktop session tests run the real program under Xvfb, openbox, a session bus and GNOME
# Keyring; their screenshots go to build/test/desktop-screenshots.
ctest --preset test -j "$jobs"

await_build tsan
ctest --preset tsan -j "$jobs"
