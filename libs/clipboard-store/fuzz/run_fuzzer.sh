#!/usr/bin/env bash
# Runs a fuzz target for a fixed number of runs from its seed corpus. New inputs and any crash
# artifact go to a scratch folder, never into the source tree; a crash is kept in the scratch folder
# and named in the output. Arguments after the third go to the target (memory limits, for one).
set -euo pipefail
target=$1 seeds=$2 runs=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work/corpus"' EXIT
mkdir -p "$work/corpus"
if ! "$target" -runs="$runs" -seed=1 -use_value_profile=1 -max_len=4096 -timeout=10 \
    -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
  tail -n 60 "$work/log"
  echo "fuzz target failed; artifacts in $work"
  exit 1
fi
tail -n 1 "$work/log"
rm -rf "$work"
