#!/usr/bin/env bash
# Runs the plug-in in zebhost against uwb-sim on a free loopback port and
# shows the tag cards moving. DEMO_SECONDS=N stops both after N seconds.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

build=${1:-build/default}
sim=$build/bin/uwb-sim
zebhost=$build/bin/zebhost
example=examples/demo.json
for f in "$sim" "$zebhost" "$example"; do
  [ -e "$f" ] || { echo "demo: $f is missing; run make build first" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$sim" --port 0 --cards 8 >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!

address=""
for _ in $(seq 1 100); do
  address=$(sed -n 's/^listening on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$address" ] || { echo "demo: uwb-sim did not start" >&2; exit 1; }
echo "demo: uwb-sim serves 8 cards on $address" >&2

# The example names a placeholder server; point it and the Host line at the simulator.
sed "s/127\.0\.0\.1:18080/$address/g" "$example" >"$work/demo.json"

args=(--config "$work/demo.json")
if [ -n "${DEMO_SECONDS:-}" ]; then
  args+=(--seconds "$DEMO_SECONDS")
fi
status=0
"$zebhost" "${args[@]}" || status=$?
exit "$status"
