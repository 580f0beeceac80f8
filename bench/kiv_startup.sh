#!/usr/bin/env bash
# Start-up time of the real kiv program (exec to the first answered
# /api/health, fresh and with an existing database) and the idle server's peak
# memory. Loopback only; prints `name: value unit` lines.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/kiv}
RUNS=${RUNS:-10}
PORT=${PORT:-18650}
DATA=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$DATA"' EXIT

now_ms() { date +%s%3N; }

one_start() {  # sets MS (exec to first 200 from /api/health) and PID
  local t0 t1
  t0=$(now_ms)
  KIV_DATA_DIR="$DATA" KIV_HOST=127.0.0.1 KIV_PORT=$PORT "$BIN" >"$DATA/out.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 2000); do
    if curl -fs -o /dev/null "http://127.0.0.1:$PORT/api/health"; then break; fi
    sleep 0.002
  done
  t1=$(now_ms)
  MS=$((t1 - t0))
}

one_start; kill -TERM "$PID"; wait "$PID" || true
echo "startup_first_run: $MS ms"

times=()
for _ in $(seq 1 "$RUNS"); do
  one_start; times+=("$MS")
  kill -TERM "$PID"; wait "$PID" || true
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "startup_existing_db_median: $(echo "$sorted" | sed -n "$(( (RUNS + 1) / 2 ))p") ms"
echo "startup_existing_db_max: $(echo "$sorted" | tail -1) ms"

one_start
sleep 1
for _ in $(seq 1 200); do curl -fs -o /dev/null "http://127.0.0.1:$PORT/api/health"; done
echo "idle_peak_rss: $(awk '/VmHWM/ {printf "%.1f", $2/1024}' /proc/$PID/status) MB"
echo "idle_threads: $(ls /proc/$PID/task | wc -l)"
kill -TERM "$PID"; wait "$PID" || true
