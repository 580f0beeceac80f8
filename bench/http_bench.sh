#!/usr/bin/env bash
# Load test of the HTTP layer on loopback, with nginx serving the same 600-byte
# file beside it as the yardstick. Prints "name: value unit" lines; asserts
# nothing. Needs the build (BUILD, default ./build) and installs wrk and nginx
# when they are missing — for this benchmark only.
#
#   bash bench/http_bench.sh            # 10 s per run
#   DURATION=3s bash bench/http_bench.sh
#   ROUNDS=3 bash bench/http_bench.sh   # ours and nginx measured in turn, 3 times
#
# On a machine busy with other work the load changes from one run to the
# next; with ROUNDS > 1 the two servers are measured alternately, each round's
# ratio is printed, and the median of the rounds' ratios last.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SERVER="$BUILD/bench/http_bench_server"
DURATION="${DURATION:-10s}"
NGINX_WORKERS="${NGINX_WORKERS:-2}"   # as many as our server's I/O threads
ROUNDS="${ROUNDS:-1}"

if [ ! -x "$SERVER" ]; then
  echo "http_bench: $SERVER is missing; build first (cmake --build build)" >&2
  exit 1
fi

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx)
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
  echo "http_bench: installing ${need[*]}" >&2
  "${SUDO[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
# nginx's workers run as an unprivileged user and must read the file.
chmod 755 "$TMP"
mkdir -p "$TMP/www" "$TMP/nginx/logs"
chmod 755 "$TMP/www"

now_ns() { date +%s%N; }

free_port() {
  local p
  for p in $(seq 18600 18699); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "http_bench: no free port" >&2
  exit 1
}

wait_for() {  # url: waits until it answers 200
  local i
  for i in $(seq 1 5000); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" 2>/dev/null || true)" = "200" ]; then return 0; fi
    sleep 0.002
  done
  echo "http_bench: $1 never answered" >&2
  exit 1
}

# wrk's latency figures (e.g. 312.00us, 1.20ms, 2.00s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}

run_wrk() {  # name url
  wrk -t4 -c64 -d"$DURATION" --latency "$2" >"$TMP/wrk-$1.txt"
  local rps p50 p99 errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk-$1.txt")"
  p50="$(awk '$1 == "50%" {print $2}' "$TMP/wrk-$1.txt")"
  p99="$(awk '$1 == "99%" {print $2}' "$TMP/wrk-$1.txt")"
  errors="$(awk '/Non-2xx|Socket errors/ {print}' "$TMP/wrk-$1.txt" | tr '\n' ' ')"
  echo "$1_rps: $rps req/s"
  echo "$1_p50: $(to_ms "$p50") ms"
  echo "$1_p99: $(to_ms "$p99") ms"
  [ -z "$errors" ] || echo "$1_errors: $errors" >&2
  eval "RPS_$1=$rps P99_$1=$(to_ms "$p99")"
}

# The figures mean little on a machine that is busy with other work.
echo "load_average_1min_before: $(cut -d' ' -f1 /proc/loadavg)"

# --- ours -------------------------------------------------------------------
start="$(now_ns)"
"$SERVER" --serve 0 --dir "$TMP/www" >"$TMP/ours.out" &
PIDS+=($!)
OURS_PID=$!
for _ in $(seq 1 5000); do
  grep -q '^port: ' "$TMP/ours.out" 2>/dev/null && break
  sleep 0.001
done
PORT="$(awk '/^port: / {print $2}' "$TMP/ours.out")"
wait_for "http://127.0.0.1:$PORT/api/health"
first="$(now_ns)"
chmod 644 "$TMP/www/file600.txt"
sleep 0.5
echo "http_start_to_first_answer: $(awk -v a="$start" -v b="$first" 'BEGIN {printf "%.1f", (b - a) / 1e6}') ms"
echo "http_idle_peak_rss: $(awk '/^VmHWM:/ {print $2}' "/proc/$OURS_PID/status") KiB"

# --- nginx ------------------------------------------------------------------
NPORT="$(free_port)"
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    location /static/ { alias $TMP/www/; }
  }
}
EOF
/usr/sbin/nginx -p "$TMP/nginx" -e "$TMP/nginx/logs/error.log" -c "$TMP/nginx/nginx.conf" &
PIDS+=($!)
wait_for "http://127.0.0.1:$NPORT/static/file600.txt"
echo "nginx_workers: $NGINX_WORKERS"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {
  if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
RATIOS_RPS=""
RATIOS_P99=""
for round in $(seq 1 "$ROUNDS"); do
  [ "$ROUNDS" -eq 1 ] || echo "round: $round"
  run_wrk http_json "http://127.0.0.1:$PORT/api/health"
  run_wrk http_file600 "http://127.0.0.1:$PORT/static/file600.txt"
  run_wrk nginx_file600 "http://127.0.0.1:$NPORT/static/file600.txt"
  echo "ratio_file600_rps_ours_vs_nginx: $(ratio "$RPS_http_file600" "$RPS_nginx_file600")"
  echo "ratio_file600_p99_ours_vs_nginx: $(ratio "$P99_http_file600" "$P99_nginx_file600")"
  echo "ratio_json_rps_ours_vs_nginx_file: $(ratio "$RPS_http_json" "$RPS_nginx_file600")"
  RATIOS_RPS="$RATIOS_RPS $(ratio "$RPS_http_file600" "$RPS_nginx_file600")"
  RATIOS_P99="$RATIOS_P99 $(ratio "$P99_http_file600" "$P99_nginx_file600")"
done
echo "http_loaded_peak_rss: $(awk '/^VmHWM:/ {print $2}' "/proc/$OURS_PID/status") KiB"
if [ "$ROUNDS" -gt 1 ]; then
  echo "median_ratio_file600_rps_ours_vs_nginx: $(echo "$RATIOS_RPS" | median)"
  echo "median_ratio_file600_p99_ours_vs_nginx: $(echo "$RATIOS_P99" | median)"
fi
echo "load_average_1min_after: $(cut -d' ' -f1 /proc/loadavg)"
