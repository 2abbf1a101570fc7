#!/bin/sh
# One libFuzzer target for FUZZ_SECONDS (default 60), from the seeds of SEEDS,
# adding what it finds to CORPUS:
#   fuzz/run_fuzzer.sh PROGRAM SEEDS CORPUS
set -eu
program=$1
seeds=$2
corpus=$3
mkdir -p "$corpus"
exec "$program" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=16384 -print_final_stats=1 "$corpus" "$seeds"
