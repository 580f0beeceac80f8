#!/usr/bin/env bash
# The lecture-hall load driver on loopback: N phones from distinct 127.0.x.y
# addresses arriving at once, the largest class again arriving over 10 s, a
# device-minting attack beside an honest class, and a closed loop
# of check-ins beside the same operation straight on the database. Prints
# "name: value unit" lines; the server's own log goes to a temporary file.
#
#   bash bench/hall_load.sh            # 80 and 300 phones
#   bash bench/hall_load.sh 120        # other class sizes
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BIN="$BUILD/bench/hall_load"
if [ ! -x "$BIN" ]; then
  echo "hall_load: $BIN is missing; build first (cmake --build build)" >&2
  exit 1
fi
# 300 phones plus the server's sockets need more than the default 1024 descriptors.
ulimit -n 8192 2>/dev/null || true
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
"$BIN" "$@" 2>"$LOG"
echo "hall_load_log_lines: $(wc -l <"$LOG") lines"
