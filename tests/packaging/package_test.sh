#!/usr/bin/env bash
# The Debian packages: built from this build folder, unpacked into a
# temporary root (never installed on this machine); the packaged server
# starts from there and serves the packaged interface; systemd accepts the
# unit without a single complaint; the desktop entry names what is packaged.
#   package_test.sh <build folder>
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
root="$work/root"
mkdir -p "$root"
for deb in "$work"/packages/*.deb; do
  dpkg-deb -x "$deb" "$root"
  echo "unpacked $(basename "$deb")"
done

for f in usr/bin/kiv usr/share/kiv/static/index.html usr/lib/systemd/system/kiv.service usr/lib/sysusers.d/kiv.conf \
         usr/share/kiv/packaging/kiv.ico; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
if [ -e "$root/usr/bin/kiv-desktop" ]; then
  for f in usr/share/applications/kiv.desktop usr/share/icons/hicolor/256x256/apps/kiv.png; do
    [ -e "$root/$f" ] || fail "missing /$f"
  done
  grep -qx 'Exec=kiv-desktop' "$root/usr/share/applications/kiv.desktop" || fail "desktop entry Exec"
  grep -qx 'Icon=kiv' "$root/usr/share/applications/kiv.desktop" || fail "desktop entry Icon"
  out=$(desktop-file-validate "$root/usr/share/applications/kiv.desktop" 2>&1) || { echo "$out"; fail "desktop entry"; }
  [ -z "$out" ] || { echo "$out"; fail "desktop-file-validate complained"; }
fi
# The probe build for the tests is never packaged.
[ ! -e "$root/usr/bin/kiv-desktop-probe" ] || fail "the test program is packaged"

# The packaged server, started from the unpacked root: it finds the
# interface beside its own folder (usr/bin/../share/kiv/static).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/data" "$work/home"
(cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work/home" KIV_DATA_DIR="$work/data" KIV_HOST=127.0.0.1 \
   KIV_PORT="$port" KIV_MODE=central "$root/usr/bin/kiv" >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/api/health" >"$work/health.json" 2>/dev/null && break
  sleep 0.1
done
grep -q '"mode":"central"' "$work/health.json" || { cat "$work/server.log"; fail "the packaged server did not answer"; }
page=$(curl -fsS "http://127.0.0.1:$port/settings")
grep -q '<div id="root"></div>' <<<"$page" || fail "the packaged interface is not served"
asset=$(cd "$root/usr/share/kiv/static/assets" && ls | head -1)
curl -fsS -o /dev/null "http://127.0.0.1:$port/assets/$asset" || fail "asset $asset"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
echo "packaged server served the packaged interface"

# systemd's own check of the unit against the unpacked root (the host's
# standard units copied in, so targets resolve): any output is a complaint.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
units=(kiv.service)
[ -e "$root/usr/lib/systemd/system/kiv-relaybox.service" ] && units+=(kiv-relaybox.service)
out=$(systemd-analyze verify --root="$root" "${units[@]}" 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify complained"; }
echo "systemd-analyze verify accepts ${units[*]}"
