#!/bin/sh
# One benchmark program as a test of the bench preset:
#   bench/run_bench.sh [--args] PROGRAM
# It runs when BENCH_PROGRAMS (names separated by blanks) is empty or names it,
# and is skipped otherwise; with --args, BENCH_ARGS goes to it, e.g.
#   BENCH_PROGRAMS=receive_bench BENCH_ARGS=--benchmark_filter=2500 make bench
set -eu
pass_args=
if [ "$1" = --args ]; then
  pass_args=1
  shift
fi
program=$1
name=$(basename "$program")
if [ -n "${BENCH_PROGRAMS:-}" ]; then
  case " $BENCH_PROGRAMS " in
    *" $name "*) ;;
    *) echo "$name: not in BENCH_PROGRAMS"; exit 77 ;;
  esac
fi
echo "== $name"
if [ -n "$pass_args" ]; then
  # BENCH_ARGS is split at blanks into the program's arguments.
  # shellcheck disable=SC2086
  exec "$program" ${BENCH_ARGS:-}
fi
exec "$program"
