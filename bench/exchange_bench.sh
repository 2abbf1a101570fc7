#!/usr/bin/env bash
# zebhost against a libcurl poller, side by side over loopback against nginx:
# CPU per exchange and exchanges per second at 8 and 2500 cards.
#   bench/exchange_bench.sh [BUILD_DIR] [--rounds N] [--cards 8,2500] [--plugin PATH]
# Builds the benchmark configuration (Release) in BUILD_DIR, build/bench by
# default, and prints a table; it never fails on the figures themselves.
# --plugin has zebhost load another build of the plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
mkdir -p "$build"
log=$build/exchange_bench_build.log
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUWB_BUILD_BENCH=ON -DUWB_BUILD_TESTS=OFF &&
       cmake --build "$build" --target exchange_bench -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
exec "$build/bin/exchange_bench" "$@"
