#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service, starts the bundled DLP server
# (c-icap on 127.0.0.1:13440) and runs the service with deployments/envs/.env.yaml.
#   --kafka   also starts one Apache Kafka broker on 127.0.0.1:9092 (KAFKA_PORT) with the topics
#             veltrane-requests (4 partitions) and veltrane-results, and turns the Kafka front
#             end on (consumer group "veltrane").
# Ctrl-C stops them all.
set -euo pipefail
cd "$(dirname "$0")/.."

KAFKA=0
for arg in "$@"; do
  case "$arg" in
  --kafka) KAFKA=1 ;;
  *) echo "usage: scripts/run.sh [--kafka]" >&2 && exit 2 ;;
  esac
done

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
  [ "$KAFKA" = 1 ] && bash scripts/kafka.sh stop "$STATE/kafka"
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

CONFIG=${VELTRANE_CONFIG:-./deployments/envs/.env.yaml}
if [ "$KAFKA" = 1 ]; then
  KAFKA_PORT=${KAFKA_PORT:-9092}
  bash scripts/kafka.sh start "$STATE/kafka" "$KAFKA_PORT:$((KAFKA_PORT + 1))"
  bash scripts/kafka.sh topic "127.0.0.1:$KAFKA_PORT" veltrane-requests 4 >/dev/null
  bash scripts/kafka.sh topic "127.0.0.1:$KAFKA_PORT" veltrane-results 1 >/dev/null
  echo "Kafka broker listening on 127.0.0.1:$KAFKA_PORT (log: $STATE/kafka/node-1/server.log)" >&2
  # The configuration with its Kafka section replaced by one for this broker.
  awk '/^kafka:/ { skip = 1; next } skip && /^[^ #]/ { skip = 0 } !skip' "$CONFIG" >"$STATE/config.yaml"
  cat >>"$STATE/config.yaml" <<EOF
kafka:
  enabled: true
  writer:
    writer_config: {hosts: ["127.0.0.1:$KAFKA_PORT"], topic: veltrane-results, required_acks: all,
                    batch_size: 1, batch_timeout: 10ms}
  reader:
    reader_config: {hosts: ["127.0.0.1:$KAFKA_PORT"], topic: veltrane-requests, group: veltrane,
                    reader_type: group, dial_timeout: 10s, max_wait: 100ms, commit_interval: 1s,
                    commit_timeout: 5s}
EOF
  CONFIG="$STATE/config.yaml"
fi

./build/src/veltrane -env "$CONFIG" &
SERVICE_PID=$!
wait "$SERVICE_PID"
