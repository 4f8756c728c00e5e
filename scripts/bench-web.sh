#!/usr/bin/env bash
# Load figures of the web server beside nginx serving the same bytes, both on
# loopback: requests per second and latency with wrk, and the server's resident
# memory before and after. Prints figures; it asserts nothing.
#   scripts/bench-web.sh [build-dir]      (env: DURATION=20s CONNECTIONS=64 PORT=4000 NGINX_PORT=4080)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-20s}
connections=${CONNECTIONS:-64}
port=${PORT:-4000}
nginx_port=${NGINX_PORT:-4080}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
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

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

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
  types { text/css css; text/javascript js; }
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

"$build/bench/web_bench_server" "127.0.0.1:$port" &
server_pid=$!
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for_port "$port"
wait_for_port "$nginx_port"

rss_before=$(rss_kib "$server_pid")
declare -A rps latency p99
for target in bootstrap.min.css styles.css; do
  for who in velk nginx; do
    p=$port; [ "$who" = nginx ] && p=$nginx_port
    out=$(wrk -t "$threads" -c "$connections" -d "$duration" --latency "http://127.0.0.1:$p/app/assets/$target")
    echo "== $who /app/assets/$target"
    echo "$out"
    rps[$who,$target]=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    latency[$who,$target]=$(awk '$1 == "Latency" { print $2; exit }' <<<"$out")
    p99[$who,$target]=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  done
done
rss_after=$(rss_kib "$server_pid")

echo
echo "wrk: $threads threads, $connections connections, $duration per run, loopback"
printf '%-20s %-6s %12s %10s %10s\n' asset server req/s "avg lat" "p99 lat"
for target in bootstrap.min.css styles.css; do
  for who in velk nginx; do
    printf '%-20s %-6s %12s %10s %10s\n' "$target" "$who" "${rps[$who,$target]}" "${latency[$who,$target]}" "${p99[$who,$target]}"
  done
  awk -v a="${rps[velk,$target]}" -v b="${rps[nginx,$target]}" -v t="$target" \
    'BEGIN { printf "%-20s velk/nginx throughput: %.2f\n", t, a / b }'
done
echo "velk resident memory: ${rss_before} KiB before the load, ${rss_after} KiB after"
