#!/usr/bin/env bash
# zebhost against a libcurl poller, side by side over loopback against nginx:
# CPU per exchange and exchanges per second at 8 and 2500 cards.
#   bench/exchange_bench.sh [BUILD_DIR] [--rounds N] [--cards 8,2500]
# Builds the benchmark configuration (Release) in BUILD_DIR, build/bench by
# default, and prints a table; it never fails on the figures themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUWB_BUILD_BENCH=ON -DUWB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target exchange_bench -j "$(nproc)" >/dev/null
"$build/bin/exchange_bench" "$@"
