# Sourced by the benchmark scripts. What they start listens on ports (the daemon's 4000, the
# destinations, nginx) or floods them (wrk); other programs on this host must not meet any of it.
# So the calling script runs again in a network namespace of its own with loopback up, unless it
# already runs in one that a benchmark script made (scripts started from it share it). Only that
# one is trusted: process 1's namespace, the one to compare with, may be unreadable even to root.
# Call it before anything else: private_network "$@"
private_network() {
  local here
  here=$(readlink /proc/self/ns/net)
  [ "${VELK_BENCH_NETNS:-}" = "$here" ] && return 0
  if [ "${VELK_BENCH_NETNS:-}" = new ]; then
    ip link set lo up
    export VELK_BENCH_NETNS=$here
    return 0
  fi
  VELK_BENCH_NETNS=new exec unshare --net -- "$BASH" "$(realpath "$0")" "$@"
}
