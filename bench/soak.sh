#!/usr/bin/env bash
# Soak of the decision record under an operator's routine: the service with the bundled DLP server
# and the audit on, 16 callers alternating a harmless and a sensitive text plus one upload loop,
# a reload every 10 s switching between two monitor lists, a logrotate-style rename + SIGUSR1
# every 60 s, then SIGTERM. Reports the calls answered, the records across all rotated files
# (calls - dropped), the lines that do not parse, and RSS, threads and descriptors at the start
# and every 5 minutes.
#   bench/soak.sh [SECONDS]   (default 1800; the build in build/ is used, made if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-1800}
CALLERS=${CALLERS:-16}
BUILD=${BUILD:-build}

[ -x "$BUILD/src/veltrane" ] && [ -x "$BUILD/src/veltrane-cli" ] || {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target veltrane veltrane-cli
}
BIN=$(cd "$BUILD/src" && pwd)

STATE=$(mktemp -d -t veltrane-soak.XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
DLP_PORT=$(free_port)
GRPC_PORT=$(free_port)
METRICS_PORT=$(free_port)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${DLP_PID:-}" ] && kill "$DLP_PID" 2>/dev/null || true
  [ -n "${SVC_PID:-}" ] && kill -9 "$SVC_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$STATE"
}
trap cleanup EXIT

mkdir -p "$STATE/dlp" "$STATE/calls"
CICAP_STATE_DIR="$STATE/dlp" sh deployments/dlp-server/start.sh "$DLP_PORT" >"$STATE/dlp.log" 2>&1 &
DLP_PID=$!
for _ in $(seq 1 100); do
  printf 'OPTIONS icap://127.0.0.1:%s/dlp_fast ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n' "$DLP_PORT" |
    nc -q1 -w2 127.0.0.1 "$DLP_PORT" 2>/dev/null | head -1 | grep -q '^ICAP/1.0 200' && break
  sleep 0.1
done

# The shipped configuration with this run's ports, the audit on and one of two monitor lists.
config() {
  sed -e "s/^  port: 13440/  port: $DLP_PORT/" -e "s/^  address: \"50051\"/  address: \"$GRPC_PORT\"/" \
    deployments/envs/.env.yaml |
    awk '/^(logger|metrics|audit|monitor):/ { skip = 1; next } skip && /^[^ #]/ { skip = 0 } !skip'
  cat <<EOF
logger: {log_level: 1}
metrics: {address: "127.0.0.1:$METRICS_PORT"}
audit: {enabled: true, path: "$STATE/decisions.jsonl"}
monitor: {organizations: [$1]}
EOF
}
config soak-a >"$STATE/config.yaml"
"$BIN/veltrane" -env "$STATE/config.yaml" >"$STATE/service.log" 2>&1 &
SVC_PID=$!
# The first call that passes is the sign of readiness; it leaves a record too.
for _ in $(seq 1 200); do
  "$BIN/veltrane-cli" --addr "127.0.0.1:$GRPC_PORT" --text hello --timeout 1s >/dev/null 2>&1 && break
  kill -0 "$SVC_PID" 2>/dev/null || { cat "$STATE/service.log" >&2; exit 1; }
  sleep 0.1
done

metric() {
  python3 -c 'import sys, urllib.request
page = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5).read().decode()
print(int(sum(float(l.split()[-1]) for l in page.splitlines() if l.startswith(sys.argv[2]))))' \
    "$METRICS_PORT" "$1"
}
sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$SVC_PID/status")
  threads=$(awk '/^Threads/ { print $2 }' "/proc/$SVC_PID/status")
  fds=$(ls "/proc/$SVC_PID/fd" | wc -l)
  printf '%6ss  rss %7s KiB  threads %4s  descriptors %4s\n' "$1" "$rss" "$threads" "$fds"
}
echo "soak: $DURATION s, $CALLERS callers + 1 upload loop, state in $STATE" >&2
START=$(date +%s)
END=$((START + DURATION))
SAMPLES=$(sample 0)
# The callers and the upload loop: one line per call, its exit status (0 pass, 1 blocked, 2 error).
for i in $(seq 1 "$CALLERS"); do
  (
    org=$([ $((i % 2)) = 0 ] && echo soak-a || echo soak-b)
    n=0
    while [ "$(date +%s)" -lt "$END" ]; do
      text=$([ $((n % 2)) = 0 ] && echo "hello, a harmless chat message $n" || echo "my card is 4111 1111 1111 1111")
      rc=0
      "$BIN/veltrane-cli" --addr "127.0.0.1:$GRPC_PORT" --org "$org" --text "$text" >/dev/null 2>&1 || rc=$?
      echo "$rc" >>"$STATE/calls/$i"
      n=$((n + 1))
    done
  ) &
  PIDS+=($!)
done
head -c $((1 << 20)) /dev/urandom | base64 >"$STATE/upload.txt"
(
  while [ "$(date +%s)" -lt "$END" ]; do
    rc=0
    "$BIN/veltrane-cli" --addr "127.0.0.1:$GRPC_PORT" --org soak-a --file "$STATE/upload.txt" \
      --mime text/plain >/dev/null 2>&1 || rc=$?
    echo "$rc" >>"$STATE/calls/upload"
  done
) &
PIDS+=($!)

# The operator: a reload every 10 s, a rotation every 60 s, a sample every 5 minutes.
rotations=0
reloads=0
while true; do
  now=$(date +%s)
  [ "$now" -ge "$END" ] && break
  sleep 10
  elapsed=$(($(date +%s) - START))
  reloads=$((reloads + 1))
  config "$([ $((reloads % 2)) = 0 ] && echo soak-a || echo soak-b)" >"$STATE/next.yaml"
  mv "$STATE/next.yaml" "$STATE/config.yaml"
  kill -HUP "$SVC_PID"
  if [ $((elapsed / 60)) -gt "$rotations" ]; then
    rotations=$((rotations + 1))
    mv "$STATE/decisions.jsonl" "$STATE/decisions.jsonl.$rotations" 2>/dev/null || true
    kill -USR1 "$SVC_PID"
  fi
  if [ $((elapsed / 300)) -gt $(($(echo "$SAMPLES" | wc -l) - 1)) ]; then
    SAMPLES="$SAMPLES"$'\n'"$(sample "$elapsed")"
  fi
done
for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
PIDS=()
SAMPLES="$SAMPLES"$'\n'"$(sample "$(($(date +%s) - START))")"
applied=$(metric 'veltrane_config_reloads_total{result="applied"}')
rejected=$(metric 'veltrane_config_reloads_total{result="rejected"}')
dropped=$(metric veltrane_audit_records_dropped_total)
kill -TERM "$SVC_PID"
status=0
wait "$SVC_PID" || status=$?
SVC_PID=""

answered=$(($(cat "$STATE"/calls/* | grep -c '^[01]$' || true) + 1))  # with the readiness call
errors=$(cat "$STATE"/calls/* | grep -vc '^[01]$' || true)
uploads=$(grep -c '^[01]$' "$STATE/calls/upload" || true)
read -r records torn < <(python3 - "$STATE" <<'EOF'
import glob, json, sys
records = torn = 0
for path in glob.glob(sys.argv[1] + "/decisions.jsonl*"):
    with open(path, "rb") as f:
        for line in f:
            if not line.strip():
                continue
            try:
                json.loads(line)
                records += 1
            except ValueError:
                torn += 1
print(records, torn)
EOF
)
cat <<EOF
calls answered        $answered (uploads $uploads), calls that failed $errors
reloads               $applied applied, $rejected rejected; rotations $rotations
records in all files  $records across $(ls "$STATE"/decisions.jsonl* | wc -l) files
calls - dropped       $((answered + errors - dropped)) (dropped $dropped)
lines not parsed      $torn
exit status           $status
$SAMPLES
EOF
[ "$torn" = 0 ] && [ "$records" = "$((answered + errors - dropped))" ] && [ "$status" = 0 ]
