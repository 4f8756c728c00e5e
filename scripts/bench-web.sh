#!/usr/bin/env bash
# Load figures of the web server beside nginx serving the same bytes, both on
# loopback: requests per second and latency with wrk, the server's processor time
# per request, and its resident memory before and after. First two assets from
# the bench server, then the status page (/app/) of the real daemon in the
# hardware simulator, against nginx serving a copy of that page saved in the
# same run; then the daemon's resident memory while rounds of 64 parallel 2 MiB
# settings posts arrive (from four loopback addresses) and 3 s after each; last the
# growth of its peak resident memory under hostile requests: an endless chunk
# extension, 32 header sections of small fields past the limit, and settings posts
# whose bodies cost far more than their bytes (web_hostile_memory.py). The daemon and
# its wrk run in the simulator's own network, the rest in a private network namespace
# of the script's own. Prints figures; it asserts nothing.
# The daemon part needs root and /dev/fuse. --hostile-only runs the hostile requests
# alone, in some seconds.
#   scripts/bench-web.sh [--hostile-only] [build-dir]   (env: DURATION=20s CONNECTIONS=16 PORT=4000
#                                                        NGINX_PORT=4080 POST_ROUNDS=3)
set -euo pipefail
source "$(dirname "$0")/bench-netns.sh"
private_network "$@"
cd "$(dirname "$0")/.."
hostile_only=false
if [ "${1:-}" = --hostile-only ]; then
  hostile_only=true
  shift
fi
build=${1:-build}
duration=${DURATION:-20s}
connections=${CONNECTIONS:-16} # the most the server lets one client address hold
port=${PORT:-4000}
nginx_port=${NGINX_PORT:-4080}
post_rounds=${POST_ROUNDS:-3}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
work=$(mktemp -d)
server_pid=""
nginx_pid=""
sim_pid=""
stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  wait "$1" 2>/dev/null || true # its status is that of the signal
}
cleanup() {
  stop "$server_pid"
  stop "$sim_pid"
  stop "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

fetch=(/usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())')

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Runs a command in the simulator's network.
in_sim() { nsenter --net="/proc/$sim_pid/ns/net" "$@"; }

# Processor time (user and system, in clock ticks) of the given processes and their threads.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# wrk against one URL: its report, then req/s, average and 99th percentile latency and the
# server's processor time per request (under a busy machine steadier than req/s) in results.
declare -A rps latency p99 cpu
measure() { # key url "server pids" [command that wrk runs under]
  local out before after requests
  before=$(cpu_ticks $3)
  out=$("${@:4}" wrk -t "$threads" -c "$connections" -d "$duration" --latency "$2")
  after=$(cpu_ticks $3)
  echo "== $1: $2"
  echo "$out"
  rps[$1]=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  latency[$1]=$(awk '$1 == "Latency" { print $2; exit }' <<<"$out")
  p99[$1]=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  requests=$(awk '/ requests in / { print $1 }' <<<"$out")
  cpu[$1]=$(awk -v t=$((after - before)) -v us="$tick_us" -v n="$requests" 'BEGIN { printf "%.1f", t * us / n }')
}

# The daemon in the simulator, its pid in daemon_pid. Both panels are disabled, so that its links
# stay quiet.
start_daemon() {
  cat >"$work/velk-5827.toml" <<TOML
[panel_1]
dst_port = 10010
dst_adr = "127.0.0.1"
enabled = false

[panel_2]
dst_port = 10011
dst_adr = "127.0.0.1"
enabled = false
TOML
  mkdir -p "$work/sim"
  "$build/tests/sim/velk-sim" --results "$work/sim" --config "$work/velk-5827.toml" -- "$build/src/velk-5827" \
    </dev/null >"$work/daemon.log" 2>&1 &
  sim_pid=$!
  daemon_pid=""
  for _ in $(seq 300); do
    # The control socket appears once the runner is in its own network.
    if [ -S "$work/sim/control.sock" ]; then
      daemon_pid=$(in_sim ss -ltnpH "sport = :4000" | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2 || true)
      [ -n "$daemon_pid" ] && break
    fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$daemon_pid" ] || { echo "the daemon does not listen on port 4000:" >&2; cat "$work/daemon.log" >&2; exit 1; }
}

# The daemon's peak memory under hostile requests, into hostile.txt, and its report.
hostile_memory() {
  in_sim /usr/bin/python3 bench/web_hostile_memory.py "$daemon_pid" --port 4000 --connections 32 >"$work/hostile.txt"
}
report_hostile_memory() {
  echo "daemon peak resident memory (VmHWM) under hostile requests, growth over the figure before:"
  sed 's/^/  /' "$work/hostile.txt"
}

if $hostile_only; then
  start_daemon
  hostile_memory
  report_hostile_memory
  exit 0
fi

# The same files nginx serves, under the same paths.
assets="$work/root/app/assets"
mkdir -p "$assets"
ln -s "$PWD/node_modules/bootstrap/dist/css/bootstrap.min.css" "$assets/bootstrap.min.css"
ln -s "$PWD/assets/styles.css" "$assets/styles.css"
mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/logs/error.log;
pid $work/logs/nginx.pid;
events { worker_connections 1024; }
http {
  types { text/html html; text/css css; text/javascript js; }
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    disable_symlinks off;
  }
}
CONF
chmod -R a+rX "$work"

nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for_port "$nginx_port"
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); } # the master and its workers

# --- two assets: the bench server, which serves the daemon's routes and table
"$build/bench/web_bench_server" "127.0.0.1:$port" &
server_pid=$!
wait_for_port "$port"
rss_before=$(rss_kib "$server_pid")
for target in bootstrap.min.css styles.css; do
  measure "velk,$target" "http://127.0.0.1:$port/app/assets/$target" "$server_pid"
  measure "nginx,$target" "http://127.0.0.1:$nginx_port/app/assets/$target" "$(nginx_pids)"
done
rss_after=$(rss_kib "$server_pid")
stop "$server_pid"
server_pid=""

# --- the status page of the real daemon in the simulator.
start_daemon
# The page stays the same for the whole run: no link reports anything.
in_sim "${fetch[@]}" "http://127.0.0.1:4000/app/" >"$work/root/app/index.html"
chmod a+r "$work/root/app/index.html"
cmp -s "$work/root/app/index.html" <("${fetch[@]}" "http://127.0.0.1:$nginx_port/app/") ||
  { echo "nginx does not serve the saved page" >&2; exit 1; }
page_bytes=$(stat -c %s "$work/root/app/index.html")
daemon_rss_before=$(rss_kib "$daemon_pid")
measure "velk,status" "http://127.0.0.1:4000/app/" "$daemon_pid" in_sim
measure "nginx,status" "http://127.0.0.1:$nginx_port/app/" "$(nginx_pids)"
daemon_rss_after=$(rss_kib "$daemon_pid")
# The posts are valid forms with both panels disabled: each is stored and saved.
in_sim /usr/bin/python3 bench/web_post_flood.py "$daemon_pid" --port 4000 --connections 64 --rounds "$post_rounds" \
  >"$work/posts.txt"
hostile_memory
stop "$sim_pid"
sim_pid=""

echo
echo "wrk: $threads threads, $connections connections, $duration per run, loopback"
printf '%-20s %-6s %12s %10s %10s %14s\n' target server req/s "avg lat" "p99 lat" "cpu us/req"
for target in bootstrap.min.css styles.css status; do
  for who in velk nginx; do
    printf '%-20s %-6s %12s %10s %10s %14s\n' "$target" "$who" "${rps[$who,$target]}" "${latency[$who,$target]}" \
      "${p99[$who,$target]}" "${cpu[$who,$target]}"
  done
  awk -v a="${rps[velk,$target]}" -v b="${rps[nginx,$target]}" -v t="$target" \
    'BEGIN { printf "%-20s velk/nginx throughput: %.2f\n", t, a / b }'
done
echo "status: the daemon's /app/ ($page_bytes bytes, rendered per request) against a saved copy; target 0.30"
echo "bench server resident memory: ${rss_before} KiB before the load, ${rss_after} KiB after"
echo "daemon resident memory: ${daemon_rss_before} KiB before the load, ${daemon_rss_after} KiB after"
echo "daemon resident memory under maximal posts:"
sed 's/^/  /' "$work/posts.txt"
report_hostile_memory
