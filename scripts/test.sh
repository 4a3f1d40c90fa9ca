#!/usr/bin/env bash
# The one test command: installs what is missing, builds under the sanitizer preset and runs every test.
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

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"
