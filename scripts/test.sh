#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
#   1. release build: unit and integration tests (real c-icap, Kafka broker, gRPC peers);
#   2. ASan+UBSan build: the unit tests;
#   3. libFuzzer targets (clang, ASan+UBSan): about a minute each.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON \
  -DVELTRANE_INTEGRATION=OFF >/dev/null
cmake --build build-asan -j "$JOBS"

status=0
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS" -L unit --timeout 300) || status=1
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || status=1
exit $status
