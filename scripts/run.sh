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

# The FILE of --config among the console's options, read as the console reads them.
config_file() {
    local file=""
    while (($#)); do
        case $1 in
            --config) (($# > 1)) || fail "--config needs a FILE"; file=$2; shift ;;
            --config=*) file=${1#*=} ;;
            --program) (($# > 1)) && shift ;;
            --) break ;;
            -*) ;;
            *) break ;;
        esac
        shift
    done
    printf '%s' "$file"
}

# What can be told at once, before the set-up and the build.
[ "$(id -u)" -eq 0 ] || fail "needs root: the simulator makes namespaces, mounts an overlayfs root and serves devices through /dev/fuse"
[ -e /dev/fuse ] || fail "needs /dev/fuse (in a container, pass the device in)"
config=$(config_file "$@")
if [ -n "$config" ]; then
    [ -e "$config" ] || fail "--config $config: no such file"
    [ -f "$config" ] || fail "--config $config: not a file"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)

(cd "$repo" && scripts/setup.sh && scripts/build.sh build)
# From the caller's folder, so that a relative --config names the file the caller meant. Ctrl+C is
# ignored until the console takes it over, so that one during Python's start-up ends nothing halfway.
trap '' INT
VELK_BUILD="$repo/build" exec /usr/bin/python3 "$repo/tests/sim/console.py" "$@"
