#!/usr/bin/env bash
# The home page's figures on a virtual LAN of 32 tavrisk-sim nodes of 4 objects
# each (a storage battery whose 0xAA moves and is announced every second, solar
# power, a smart meter, a lamp) and the service with its page:
#
#   tools/bench_web.sh [BUILD_DIR] [ROUNDS]
#
# the home page ready in headless Chromium (ROUNDS loads, default 5), an
# announcement from the wire to an open page (p50, p99), and the service's CPU
# with no page open and with 50 pages reading the stream (tools/bench_web.py).
# Needs root, chromium, chromium-driver and python3-selenium. Nothing is created
# in the machine's own namespace; everything made is removed on exit.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
rounds=${2:-5}
# shellcheck source=tools/netns.sh
. "$repo/tools/netns.sh"
netns_begin tavbweb
for i in $(seq 1 32); do
    netns_add_host "n$i" "10.81.0.$((10 + i))/16"
    netns_start "n$i" "n$i" "$build/tavrisk-sim" --object=0x027D01 --object=0x027901 --object=0x028801 \
        --object=0x029001 --vary=0x027D01:0xAA=1000..3000/10
done
netns_add_host ctl 10.81.0.2/16
netns_start ctl service "$build/tavrisk" -D -q --poll=60 --web=127.0.0.1:9611 --control="$netns_logs/s.sock"
service=$netns_started
url=http://127.0.0.1:9611/
in_ctl() { ip netns exec "$netns_prefix-ctl" "$@"; }
for _ in $(seq 100); do
    n=$(in_ctl curl -s "${url}api/service" 2>/dev/null | sed -nE 's/.*"objects":([0-9]+).*/\1/p')
    [ "${n:-0}" -ge 160 ] && break
    sleep 0.2
done
echo "objects in the model: ${n:-0} (32 nodes: 4 objects and a node profile each)"
for r in $(seq "$rounds"); do
    in_ctl /usr/bin/python3 "$repo/tests/web/browser_check.py" --url "$url" --stage list |
        sed -nE 's/.*"stage": "home", "ready": (true|false), "ms": ([0-9]+).*/home page ready: \2 ms (\1)/p'
done
in_ctl /usr/bin/python3 "$repo/tools/bench_web.py" --url "$url" --pid "$service" --seconds 20 --pages 50
