#!/bin/sh
# The replay lab: a recording of one channel (zebhost --record) served by uwb-sim on
# a free loopback port, and zebhost with the site's configuration polling it
# in place of the site's servers. The Host lines stay the site's, so the
# requests are the ones the site's server saw.
#   examples/replay-lab.sh RECORDING CONFIG [ZEBHOST OPTIONS...]
#   REPLAY_SPEED=10 examples/replay-lab.sh site.ndjson site.json --once
# UWB_SIM and ZEBHOST name the programs (default: uwb-sim and zebhost in PATH).
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 RECORDING CONFIG [ZEBHOST OPTIONS...]" >&2
    exit 2
fi
recording=$1
config=$2
shift 2
uwb_sim=${UWB_SIM:-uwb-sim}
zebhost=${ZEBHOST:-zebhost}

work=$(mktemp -d)
sim=
cleanup() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The recording is checked before zebhost starts: a file uwb-sim cannot
# replay ends the lab with its reason.
mkfifo "$work/listening"
"$uwb_sim" --port 0 --replay "$recording" --replay-speed "${REPLAY_SPEED:-1}" >"$work/listening" &
sim=$!
# Held open, so that uwb-sim can go on writing to its stdout.
exec 3<"$work/listening"
if ! read -r line <&3; then
    wait "$sim" || exit $?
    exit 2
fi
server=${line#listening on }
echo "replay-lab: $recording served on $server" >&2
status=0
"$zebhost" --config "$config" --server "$server" "$@" || status=$?
exit "$status"
