#!/bin/sh
# The replay lab: a recording of one channel (zebhost --record) served by uwb-sim on
# a free loopback port, and zebhost with the site's configuration polling it
# in place of the site's servers. The Host lines stay the site's, so the
# requests are the ones the site's server saw.
set -eu

usage() {
    cat <<EOF
usage: $0 RECORDING CONFIG [ZEBHOST OPTIONS...]
Serves RECORDING (zebhost --record) with uwb-sim on a free loopback port and runs
zebhost with CONFIG against it; the options after CONFIG go to zebhost.
  REPLAY_SPEED  how fast the recording is served: 1 as recorded (default), 10 ten
                times as fast, 0 each answer at once
  ZEBHOST       the zebhost to run (default: zebhost in PATH, else the build
                tree's: build/default/bin/zebhost up from this script's folder)
  UWB_SIM       the uwb-sim to run (default: the one beside zebhost, else uwb-sim
                in PATH)
example: REPLAY_SPEED=10 $0 site.ndjson site.json --once
EOF
}

case "${1:-}" in
    -h | --help)
        usage
        exit 0
        ;;
esac
if [ $# -lt 2 ]; then
    usage >&2
    exit 2
fi
recording=$1
config=$2
shift 2

# A program named with a slash as it is; a bare name as PATH finds it.
found() {
    case "$1" in
        */*) [ -x "$1" ] && echo "$1" ;;
        *) command -v "$1" 2>/dev/null ;;
    esac
}

here=$(dirname "$0")
zebhost=${ZEBHOST:-}
if [ -z "$zebhost" ]; then
    zebhost=$(found zebhost) || zebhost=$(found "$here/../build/default/bin/zebhost") || zebhost=
fi
if [ -z "$zebhost" ] || ! found "$zebhost" >/dev/null; then
    echo "replay-lab: cannot find zebhost${ZEBHOST:+ at $ZEBHOST}: set ZEBHOST, or put zebhost in PATH" >&2
    exit 2
fi
uwb_sim=${UWB_SIM:-}
if [ -z "$uwb_sim" ]; then
    beside=$(dirname "$(found "$zebhost")")/uwb-sim
    uwb_sim=$(found "$beside") || uwb_sim=$(found uwb-sim) || uwb_sim=
fi
if [ -z "$uwb_sim" ] || ! found "$uwb_sim" >/dev/null; then
    echo "replay-lab: cannot find uwb-sim${UWB_SIM:+ at $UWB_SIM}: set UWB_SIM, or put uwb-sim beside zebhost or in PATH" >&2
    exit 2
fi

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
