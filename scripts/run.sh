#!/usr/bin/env bash
# Builds, then runs the daemon in the hardware simulator with a console for its keys and LEDs and a
# loopback destination for each enabled panel (none with --no-destinations):
#   scripts/run.sh [--config FILE] [--no-destinations] [--program NAME] [-- ARGUMENTS...]
# Needs root (namespaces, overlayfs, FUSE). The web port is the host's.
set -euo pipefail

fail() {
    echo "scripts/run.sh: $*" >&2
    exit 2
}

# What can be told at once, before the set-up and the build (minutes on a first run).
[ "$(id -u)" -eq 0 ] || fail "needs root: the simulator makes namespaces, mounts an overlayfs root and serves devices through /dev/fuse"
repo=$(cd "$(dirname "$0")/.." && pwd)
# The console's own parser checks the options and the --config file; it prints only an answer to --help.
help=$(PYTHONPATH="$repo/tests/sim" /usr/bin/python3 -P -c \
    'import sys, console; console.parse_options(sys.argv[1:], "scripts/run.sh")' "$@") || exit
if [ -n "$help" ]; then
    printf '%s\n' "$help"
    exit 0
fi
[ -e /dev/fuse ] || fail "needs /dev/fuse (in a container, pass the device in)"

(cd "$repo" && scripts/setup.sh && scripts/build.sh build)
# From the caller's folder, so that a relative --config names the file the caller meant. Ctrl+C is
# ignored until the console takes it over, so that one during Python's start-up ends nothing halfway.
trap '' INT
VELK_BUILD="$repo/build" exec /usr/bin/python3 "$repo/tests/sim/console.py" "$@"
