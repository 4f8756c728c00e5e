#!/usr/bin/env bash
# Figures of the panel links under the hardware simulator, destinations on loopback: key and
# LED latency (quiet and, with --web-load, while wrk floods the web server), the daemon's processor
# time with idle links and with a destination at end of stream, its resident memory, and with
# --command-flood a burst of command frames. Prints figures; it asserts nothing. Needs root and
# /dev/fuse; runs in a private network namespace of its own.
#   scripts/bench-link.sh [build-dir] [--events N] [--idle SECONDS] [--cpus LIST] [--web-load]
#                         [--web-connections N] [--command-flood [FRAMES]]
#   (defaults: build, 1000, 60, all processors, no web load, 64, no flood; a flood is 200000 frames)
set -euo pipefail
source "$(dirname "$0")/bench-netns.sh"
private_network "$@"
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
VELK_BUILD=$(realpath "$build") exec /usr/bin/python3 bench/bench_link.py "$@"
