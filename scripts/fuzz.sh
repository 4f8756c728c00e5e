#!/usr/bin/env bash
# Builds every tests/fuzz/<name>.cpp with clang and libFuzzer and runs each for FUZZ_SECONDS
# (default 20), starting from tests/fuzz/corpus/<name>/ when it exists. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz

scripts/build.sh "$dir" -DVELK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$dir/crashes"
for source in tests/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  # New inputs go to the build tree; the checked-in seeds are only read.
  corpus=("$dir/corpus/$name")
  mkdir -p "${corpus[0]}"
  [ -d "tests/fuzz/corpus/$name" ] && corpus+=("tests/fuzz/corpus/$name")
  log="$dir/$name.log"
  if ! "$dir/fuzz_$name" -max_total_time="$seconds" -artifact_prefix="$dir/crashes/$name-" \
      "${corpus[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz_$name failed; its input is in $dir/crashes/" >&2
    exit 1
  fi
  echo "fuzz_$name: $(grep -o 'Done [0-9]* runs' "$log" | tail -n 1 || true)"
done
