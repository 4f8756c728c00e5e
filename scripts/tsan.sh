#!/usr/bin/env bash
# Runs the unit and component tests under ThreadSanitizer (slow; not part of the suite).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELK_TSAN=ON
for kind in unit component; do
  TSAN_OPTIONS=halt_on_error=1 "./build-tsan/tests/$kind/${kind}_tests" "$@"
done
