#!/usr/bin/env bash
# Starts the program; without a display it starts its own Xvfb with openbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/vorelin

if [[ -n "${DISPLAY:-}" ]]; then
  exec "$bin" "$@"
fi

echo "run: no DISPLAY; starting Vorelin on a private Xvfb display (1920x1080)"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>/tmp/vorelin-xvfb.$$ &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; kill ${wm:-} 2>/dev/null || true; rm -f /tmp/vorelin-xvfb.$$' EXIT
for _ in $(seq 100); do
  [[ -s /tmp/vorelin-xvfb.$$ ]] && break
  sleep 0.05
done
export DISPLAY=":$(head -n1 /tmp/vorelin-xvfb.$$)"
echo "run: DISPLAY=$DISPLAY (screenshot: DISPLAY=$DISPLAY import -window root shot.png)"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$bin" "$@"
