#!/usr/bin/env bash
# The most memory the armhf zebhost holds resident under qemu-arm, in kB, as
# the gateway would see it: zebhost against uwb-sim on loopback, CARDS cards
# spread over CHANNELS channels (one uwb-sim each; the plug-in's receive
# buffer of 100 KiB holds some 900 cards per answer), SendPeriod 1.
#   scripts/armhf-memory.sh CARDS CHANNELS SECONDS [ZEBHOST OPTIONS...]
# qemu-arm's own VmHWM holds its translator and code cache too; the guest's
# memory is the Rss of the qemu process's mappings inside the 4 GiB guest
# address space (qemu -d page shows it placed at 0x1000), read from
# /proc/PID/smaps every 50 ms: the program, its heap and stacks, and the
# pages of the shared libraries it touched, as VmHWM counts them on the gateway.
# Needs build/armhf (make armhf-build).
set -u
B=$(cd "$(dirname "$0")/.." && pwd)/build/armhf/bin
Q=(qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf)
cards=$1; chans=$2; secs=$3; shift 3
d=$(mktemp -d)
per=$(( (cards + chans - 1) / chans ))
mc=(make-config); sims=()
for c in $(seq 0 $((chans-1))); do
  first=$((101 + c*per)); last=$((100 + (c+1)*per)); [ $last -gt $((100+cards)) ] && last=$((100+cards))
  "${Q[@]}" $B/uwb-sim --port 0 --card-ids $first-$last > $d/sim$c.out 2>$d/sim$c.err &
  sims+=($!)
  for i in $(seq 100); do grep -q listening $d/sim$c.out 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' $d/sim$c.out | head -1)
  mc+=(--server 127.0.0.1:$port --cards $first-$last)
done
"${Q[@]}" $B/zebhost "${mc[@]}" --send-period 1 > $d/site.json
"${Q[@]}" $B/zebhost --config $d/site.json --seconds $secs --output lines "$@" > $d/zh.out 2> $d/zh.err &
zh=$!
peak=0
while kill -0 $zh 2>/dev/null; do
  r=$(perl -ne 'if (/^([0-9a-f]+)-[0-9a-f]+ /) { $g = hex($1) < 4294971392 } elsif (/^Rss:\s+(\d+)/ && $g) { $s += $1 } END { print $s + 0 }' /proc/$zh/smaps 2>/dev/null)
  [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.05
done
wait $zh; st=$?
kill ${sims[@]}; wait 2>/dev/null
echo "cards=$cards channels=$chans opts=$* status=$st guest_peak_rss_kB=$peak answer_lines=$(grep -c . $d/zh.out)"
grep -E 'mapped points written|problem' $d/zh.err | head -4
rm -rf $d
