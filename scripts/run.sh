#!/usr/bin/env bash
# Builds, then runs the daemon in the hardware simulator with a console for its keys and LEDs and a
# loopback destination for each enabled panel (none with --no-destinations):
#   scripts/run.sh [--config FILE] [--no-destinations] [--program NAME] [-- ARGUMENTS...]
# Needs root (namespaces, overlayfs, FUSE). The web port is the host's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
VELK_BUILD="$PWD/build" exec /usr/bin/python3 tests/sim/console.py "$@"
