#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service, starts the bundled DLP server
# (c-icap on 127.0.0.1:13440) and runs the service with deployments/envs/.env.yaml.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target veltrane veltrane-cli 2>/dev/null ||
  cmake --build build -j "$(nproc)" --target veltrane

DLP_PORT=${DLP_PORT:-13440}
STATE=$(mktemp -d -t veltrane-dlp.XXXXXX)
CICAP_STATE_DIR="$STATE" sh deployments/dlp-server/start.sh "$DLP_PORT" >"$STATE/stdout.log" 2>&1 &
DLP_PID=$!
SERVICE_PID=""
stop() {
  [ -n "$SERVICE_PID" ] && kill -TERM "$SERVICE_PID" 2>/dev/null || true
  kill -TERM "$DLP_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$STATE"
}
trap stop EXIT
trap 'exit 0' INT TERM

# Ready when the DLP server answers an OPTIONS request.
for _ in $(seq 1 100); do
  if printf 'OPTIONS icap://127.0.0.1:%s/dlp_fast ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n' "$DLP_PORT" |
    nc -q1 -w2 127.0.0.1 "$DLP_PORT" 2>/dev/null | head -1 | grep -q '^ICAP/1.0 200'; then
    break
  fi
  kill -0 "$DLP_PID" 2>/dev/null || { cat "$STATE/stdout.log" >&2; exit 1; }
  sleep 0.1
done
echo "DLP server listening on 127.0.0.1:$DLP_PORT" >&2

./build/src/veltrane -env "${VELTRANE_CONFIG:-./deployments/envs/.env.yaml}" &
SERVICE_PID=$!
wait "$SERVICE_PID"
