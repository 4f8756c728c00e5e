#!/usr/bin/env bash
# Figures of the panel links under the hardware simulator, destinations on loopback: key and
# LED latency, the daemon's processor time with idle links and with a destination at end of
# stream, and its resident memory. Prints figures; it asserts nothing. Needs root and /dev/fuse.
#   scripts/bench-link.sh [build-dir] [--events N] [--idle SECONDS]   (defaults: build, 1000, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
VELK_BUILD=$(realpath "$build") exec /usr/bin/python3 bench/bench_link.py "$@"
