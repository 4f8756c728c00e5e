#!/usr/bin/env bash
# Runs the unit and component tests under ThreadSanitizer (slow; not part of the suite), each
# binary whole in one process.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELK_TSAN=ON
for kind in unit component; do
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" "./build-tsan/tests/$kind/${kind}_tests" "$@"
done
