#!/usr/bin/env bash
# Soak of the daemon under the hardware simulator with a mixed load (a destination dropping its
# link every 3 s, one sending 100 commands a second, 50 key taps, 20 page requests a second and a
# settings post every 10 s), printing its resident memory and open descriptors every 10 s and a
# summary. Prints figures; it asserts nothing. Needs root and /dev/fuse; runs in a private
# network namespace of its own.
#   scripts/soak.sh [SECONDS] [build-dir]      (defaults: 1800, build)
set -euo pipefail
source "$(dirname "$0")/bench-netns.sh"
private_network "$@"
cd "$(dirname "$0")/.."
seconds=${1:-1800}
build=${2:-build}
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
VELK_BUILD=$(realpath "$build") exec /usr/bin/python3 bench/soak.py "$seconds"
