#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a while.
#   scripts/fuzz.sh [seconds per target]   (default 600; the test run uses 60)
# Corpora grow in build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/findings/ and
# fails the run. A finding, once fixed, belongs in fuzz/seeds/<target>/ (or tests/data/captures/).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}

cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j "$(nproc)"

mkdir -p build-fuzz/findings
status=0
for target in icap_answer_fuzz kept_connection_fuzz render_fuzz config_fuzz kafka_request_fuzz; do
  name=${target%_fuzz}
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=(fuzz/seeds/$name)
  [ "$name" = icap_answer ] && seeds=(tests/data/captures fuzz/seeds/$name)
  existing=()
  for d in "${seeds[@]}"; do [ -d "$d" ] && existing+=("$d"); done
  echo "== $target: ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$name-" \
    "$corpus" "${existing[@]}" 2>"build-fuzz/$name.log"; then
    status=1
    tail -60 "build-fuzz/$name.log"
  fi
  grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/$name.log" || true
  grep -Eo "cov: [0-9]+ ft: [0-9]+" "build-fuzz/$name.log" | tail -1 || true
done
exit $status
