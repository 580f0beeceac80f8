#!/usr/bin/env bash
# The desktop program on an existing data folder: milliseconds from the start
# of the process to the interface loaded in its window (median of ROUNDS
# starts), and the memory (PSS) of the program with its web-view processes
# beside the headless server alone on the same folder. Runs under a virtual
# display of its own (Xvfb); uses build/kiv-desktop-probe, whose probe notes
# when each page finished loading.
#   BUILD=build ROUNDS=5 bash bench/desktop_start.sh
set -euo pipefail
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$repo/$BUILD" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"

mkdir -p "$work/app" "$work/home"
cp "$build/kiv-desktop-probe" "$work/app/"
echo -n room >"$work/app/kiv_mode.txt"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The process and its descendants' proportional set size, in MiB.
pss_tree() {
  local root=$1 total=0 p kids
  local all=("$root")
  local i=0
  while [ $i -lt ${#all[@]} ]; do
    kids=$(ps -o pid= --ppid "${all[$i]}" 2>/dev/null || true)
    for p in $kids; do all+=("$p"); done
    i=$((i + 1))
  done
  for p in "${all[@]}"; do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f", kb / 1024 }'
}

run_desktop() {  # $1: round; leaves the program running, sets desktop_pid
  local probe="$work/probe-$1"
  mkdir -p "$probe"
  (cd "$work/app" && exec env DISPLAY="$display" HOME="$work/home" NO_AT_BRIDGE=1 KIV_STATIC_DIR="$repo/static" \
     KIV_PORT="$(free_port)" KIV_DESKTOP_PROBE_DIR="$probe" ./kiv-desktop-probe >"$work/desktop-$1.log" 2>&1) &
  desktop_pid=$!
  pids+=($desktop_pid)
  for _ in $(seq 1 300); do [ -s "$probe/main-1.loaded-ms" ] && break; sleep 0.1; done
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The first start makes the data folder; the measured ones find it.
run_desktop 0
sleep 2
stop "$desktop_pid"
times=()
for r in $(seq 1 "$ROUNDS"); do
  run_desktop "$r"
  times+=("$(cat "$work/probe-$r/main-1.loaded-ms")")
  if [ "$r" -eq "$ROUNDS" ]; then
    sleep 3  # settled, as a user would see it
    desktop_pss=$(pss_tree "$desktop_pid")
  fi
  stop "$desktop_pid"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')

port=$(free_port)
(cd "$work" && exec env HOME="$work/home" KIV_DATA_DIR="$work/app/data" KIV_MODE=room KIV_HOST=127.0.0.1 KIV_PORT="$port" \
   KIV_STATIC_DIR="$repo/static" "$build/kiv" >"$work/server.log" 2>&1) &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fsS "http://127.0.0.1:$port/" >/dev/null
sleep 3
server_pss=$(pss_tree "$server_pid")
stop "$server_pid"

echo "desktop_start_to_interface_loaded_ms: $median ms (rounds: ${times[*]})"
echo "desktop_pss_with_webview_processes: $desktop_pss MiB"
echo "server_alone_pss: $server_pss MiB"
echo "desktop_over_server_alone: $(awk -v a="$desktop_pss" -v b="$server_pss" 'BEGIN { printf "%.1f", a / b }') x"
