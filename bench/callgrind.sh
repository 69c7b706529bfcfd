#!/usr/bin/env bash
# The service's own instructions per call, counted by callgrind (steady whatever the machine's
# load, unlike CPU time): the shipped configuration (kept connections) at log level 2 against a
# local ICAP server that answers at once, 16 callers of 1 KiB texts. The counters start after a
# warm-up; the totals are split by where the instructions ran: the service's own code by source
# folder, the allocator, gRPC and its libraries, OpenSSL, the C and C++ libraries.
#
# usage: bench/callgrind.sh [BUILD_DIR] [SECONDS]   (needs valgrind; SECONDS of load, default 20)
#        LEVEL=0 bench/callgrind.sh ...              the same at another log level (default 2)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECONDS_OF_LOAD=${2:-20}
SRC=$(cd "$(dirname "$0")/.." && pwd)
DIR=$(mktemp -d -t veltrane-callgrind.XXXXXX)
cleanup() {
  [ -n "${SVC:-}" ] && kill "$SVC" 2>/dev/null || true
  [ -n "${SINK:-}" ] && kill "$SINK" 2>/dev/null || true
  [ -n "${KEEP_CALLGRIND:-}" ] && echo "kept $DIR" || rm -rf "$DIR"
}
trap cleanup EXIT

"$BUILD/bench/grpc_bench" --sink > "$DIR/sink.port" &
SINK=$!
for _ in $(seq 50); do [ -s "$DIR/sink.port" ] && break; sleep 0.1; done
ICAP_PORT=$(cat "$DIR/sink.port")
GRPC_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
METRICS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s/^  port: 13440/  port: $ICAP_PORT/" \
    -e "s/^  address: \"50051\"/  address: \"$GRPC_PORT\"/" \
    -e "s/^  address: \"9464\"/  address: \"$METRICS_PORT\"/" \
    -e "s/^  log_level: 0/  log_level: ${LEVEL:-2}/" \
    -e "s/_test_enabled: true/_test_enabled: false/" \
    "$SRC/deployments/envs/.env.yaml" > "$DIR/config.yaml"

valgrind --tool=callgrind --callgrind-out-file="$DIR/callgrind.out" --instr-atstart=no \
  "$BUILD/src/veltrane" -env "$DIR/config.yaml" > "$DIR/service.log" 2>&1 &
SVC=$!
# Warm-up (connections, caches), not counted.
"$BUILD/bench/grpc_bench" --load "$GRPC_PORT" 16 5 > /dev/null
callgrind_control -i on "$SVC" > /dev/null
"$BUILD/bench/grpc_bench" --load "$GRPC_PORT" 16 "$SECONDS_OF_LOAD" | tee "$DIR/load.txt"
callgrind_control -i off "$SVC" > /dev/null
callgrind_control -d "$SVC" > /dev/null
CALLS=$(sed -n 's/.*(ok \([0-9]*\),.*/\1/p' "$DIR/load.txt")
OUT=$(ls -t "$DIR"/callgrind.out* | head -1)
callgrind_annotate --inclusive=no --auto=no --threshold=100 "$OUT" > "$DIR/annotate.txt"
python3 - "$DIR/annotate.txt" "$CALLS" "$SRC" <<'PY'
import re, sys
path, calls, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
groups = {}
total = 0
for line in open(path):
    m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
    if not m or ":" not in m.group(2):
        continue
    ir = int(m.group(1).replace(",", ""))
    where = m.group(2)
    obj = re.search(r" \[(/[^\]]+|\?\?\?)\]\s*$", where)
    obj = obj.group(1) if obj else ""
    file, func = where.split(":", 1)
    if not obj:
        # A line of code inlined from a header: the function it was inlined into tells.
        if re.search(r"\bveltrane::|\bfmt::", func):
            obj = "/veltrane"
        elif re.search(r"\bgrpc|\babsl::|google::protobuf", func):
            obj = "libgrpc"
    if file.startswith(src + "/src/") or file.startswith("src/"):
        rel = file[len(src) + 1:] if file.startswith(src) else file
        key = "service " + "/".join(rel.split("/")[:2])
    elif "tcmalloc" in obj or (obj == "???" and re.search(
            r"operator new|operator delete|\bfree\b|\bmalloc\b|\bcalloc\b|\brealloc\b|tc_", where)):
        key = "allocator (tcmalloc)"
    elif re.search(r"libgrpc|libgpr|libabsl|libprotobuf|libupb|libaddress_sorting|libre2|libcares", obj):
        key = "gRPC and its libraries"
    elif re.search(r"libssl|libcrypto", obj):
        key = "OpenSSL"
    elif re.search(r"libc\.so|libc-|ld-linux", obj):
        key = "C library"
    elif "libstdc++" in obj:
        key = "C++ library"
    elif obj.endswith("/veltrane"):
        key = "service, other (inlined library code)"
    else:
        key = "other: " + obj.rsplit("/", 1)[-1]
    groups[key] = groups.get(key, 0) + ir
    total += ir
if calls <= 0:
    sys.exit("no calls counted")
own = sum(v for k, v in groups.items() if k.startswith("service"))
print(f"{calls} calls; instructions per call: {total / calls:,.0f} in all, "
      f"{own / calls:,.0f} in the service's own code")
for k, v in sorted(groups.items(), key=lambda kv: -kv[1]):
    if v / calls >= 50:
        print(f"  {v / calls:>10,.0f}  {k}")
PY
