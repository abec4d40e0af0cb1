#!/usr/bin/env bash
# The MQTT bridge and the metrics endpoint measured on a virtual LAN:
#
#   tools/bench_bridge.sh [--build=DIR] [--sim=PATH] [--probe=PATH] [--nodes=N] [--seconds=S] [--count=N]
#                         [--only=LIST] [--quick]
#
#   --build=DIR   where tavrisk, tavrisk-sim and tools/bridge_probe were built (default: build)
#   --sim=PATH    the tavrisk-sim the nodes run (default: DIR/tavrisk-sim)
#   --probe=PATH  the bridge_probe that measures (default: DIR/tools/bridge_probe)
#   --nodes=N     tavrisk-sim nodes of 4 objects each (default 32)
#   --seconds=S   how long the service's CPU time is measured (default 60)
#   --count=N     announcements timed (default 500)
#   --only=LIST   some of alone,latency,scrape,usage, comma-separated (default: all)
#   --quick       2 nodes, 3 seconds, 20 announcements: proves it works
#
# The controller's host runs a mosquitto broker on its loopback and
# `tavrisk -D --poll=10 --mqtt=... --metrics=...`; each node host runs
# tavrisk-sim with a storage battery, an air conditioner, a water heater and a
# smart meter. Once every object is in the model: the service's CPU time and
# resident memory over S seconds of polling every 10 s without the bridge
# (alone); then, with the bridge and the metrics endpoint, the time from an
# announcement (INF of the battery's remaining charge, sent from the first
# node's host) to its MQTT publish arriving at a subscriber on the broker
# (latency), 50 GETs of /metrics of that model, the first of which renders
# every object and the rest only what changed (scrape), and the service's CPU
# time and resident memory over S seconds of polling after them (usage).
# Nothing leaves the virtual LAN; everything made here is removed on exit.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
sim=
probe=
nodes=32
seconds=60
count=500
only=alone,latency,scrape,usage
usage() {
    sed -n '4,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
# --quick first, so that the options beside it win whatever their order.
for arg in "$@"; do
    if [ "$arg" = --quick ]; then
        nodes=2 seconds=3 count=20
    fi
done
for arg in "$@"; do
    case $arg in
        --quick) ;;
        --build=*) build=${arg#--build=} ;;
        --sim=*) sim=${arg#--sim=} ;;
        --probe=*) probe=${arg#--probe=} ;;
        --nodes=*) nodes=${arg#--nodes=} ;;
        --seconds=*) seconds=${arg#--seconds=} ;;
        --count=*) count=${arg#--count=} ;;
        --only=*) only=${arg#--only=} ;;
        *) usage ;;
    esac
done
for part in ${only//,/ }; do
    [[ $part =~ ^(alone|latency|scrape|usage)$ ]] || usage
done
wants() { [[ ,$only, == *,$1,* ]]; }
sim=${sim:-$build/tavrisk-sim}
probe=${probe:-$build/tools/bridge_probe}
for program in "$build/tavrisk" "$sim" "$probe" /usr/sbin/mosquitto; do
    [ -x "$program" ] || { echo "bench_bridge: $program is missing" >&2; exit 1; }
done

# shellcheck source=tools/netns.sh
source "$repo/tools/netns.sh"
netns_begin tavbridge

netns_add_host ctl 10.80.0.1/16
cat >"$netns_logs/broker.conf" <<CONF
listener 1883 127.0.0.1
allow_anonymous true
persistence false
CONF
chmod 755 "$netns_logs"
netns_start ctl broker /usr/sbin/mosquitto -c "$netns_logs/broker.conf"
for i in $(seq "$nodes"); do
    netns_add_host "n$i" "10.80.1.$i/16"
    netns_start "n$i" "sim$i" "$sim" --time=100 \
        --object=0x027D01 --object=0x013001 --object=0x026B01 --object=0x028801
done
# Starts the service with the given options and waits until every object of
# every node is in its model with its values read.
start_service() {
    netns_start ctl service "$build/tavrisk" -D -q --poll=10 --time=100 --control="$netns_logs/tavrisk.sock" "$@"
    service=$netns_started
    local objects=$((nodes * 4)) known=0
    for _ in $(seq 600); do
        known=$(ip netns exec "$netns_prefix-ctl" "$build/tavrisk" --state --json --control="$netns_logs/tavrisk.sock" 2>/dev/null |
            grep -o '"eoj":"0x0[12][0-9A-F]*","class"[^]]*"epc":"0x80"' | wc -l || true)
        [ "$known" -ge "$objects" ] && return 0
        sleep 0.1
    done
    echo "bench_bridge: only $known of $objects objects were read" >&2
    cat "$netns_logs/service.log" >&2
    exit 1
}

# CPU time of the service over the measured seconds, and its resident memory
# at their start and at their end.
measure_service() {
    local hz before after rss_before rss
    hz=$(getconf CLK_TCK)
    before=$(awk '{ print $14 + $15 }' "/proc/$service/stat")
    rss_before=$(awk '/^VmRSS/ { print $2 }' "/proc/$service/status")
    sleep "$seconds"
    after=$(awk '{ print $14 + $15 }' "/proc/$service/stat")
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$service/status")
    awk -v d=$((after - before)) -v hz="$hz" -v s="$seconds" -v rss="$rss" -v rss0="$rss_before" -v what="$1" 'BEGIN {
        printf "%s, %d s of polling every 10 s: CPU %.2f%% (%.2f s), VmRSS %d kB (%d kB at the start)\n",
            what, s, 100 * d / hz / s, d / hz, rss, rss0 }'
}

echo "nodes: $nodes, objects: $((nodes * 4)) (and $nodes node profiles)"
if wants alone; then
    start_service
    measure_service "service alone"
    netns_stop "$service"
fi

if wants latency || wants scrape || wants usage; then
    start_service --mqtt=mqtt://127.0.0.1:1883 --metrics=127.0.0.1:9100
    if wants latency; then
        ip netns exec "$netns_prefix-ctl" "$probe" latency --from-netns="$netns_prefix-n1" \
            --to=10.80.0.1 --topic=tavrisk/10_80_1_1_027d01/remainingCapacity3 --count="$count"
    fi
    if wants scrape; then
        ip netns exec "$netns_prefix-ctl" "$probe" scrape --count=50
    fi
    if wants usage; then
        measure_service "service with the bridge and /metrics"
    fi
fi
