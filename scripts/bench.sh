#!/usr/bin/env bash
# Builds and runs the benchmarks (release build). Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
./build/bench/icap_bench
./build/bench/dlp_bench
./build/bench/grpc_bench build
./build/bench/kafka_bench build
