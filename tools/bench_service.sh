#!/usr/bin/env bash
# What the home-energy service costs: CPU per poll cycle and idle RSS with 1, 8
# and 32 simulated nodes of 4 objects each, the CPU share of polling 32 nodes
# every 10 s, and a one-shot Get through the control socket against the same
# Get from a host of its own. Runs on the virtual LAN of tools/netns.sh (root).
#
#   tools/bench_service.sh [--build=DIR] [--nodes=LIST] [--cycles=N] [--runs=N] [--quick]
#
# Exit status: 0, 1 when a measurement failed (the model never held every
# object, a Get failed), 2 on a usage error. Never on speed.
set -euo pipefail

build=build
nodes_list="1 8 32"
cycles=5
runs=20
share_nodes=32
share_seconds=30
for arg in "$@"; do
    case $arg in
    --build=*) build=${arg#*=} ;;
    --nodes=*) nodes_list=${arg#*=}; nodes_list=${nodes_list//,/ } ;;
    --cycles=*) cycles=${arg#*=} ;;
    --runs=*) runs=${arg#*=} ;;
    --quick) nodes_list="1"; cycles=1; runs=3; share_nodes=0 ;;
    *) echo "usage: $0 [--build=DIR] [--nodes=LIST] [--cycles=N] [--runs=N] [--quick]" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" != 0 ]; then
    echo "bench_service: needs root for network namespaces" >&2
    exit 2
fi
tavrisk=$(realpath "$build/tavrisk")
sim=$(realpath "$build/tavrisk-sim")
here=$(dirname "$0")
# shellcheck source=tools/netns.sh
source "$here/netns.sh"
netns_begin tavsvc

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now_ms() { date +%s%3N; }

# Objects with every map read, in the model of the service at socket $1; 0 and
# the reason while the service cannot answer yet.
objects_read() {
    local state
    if ! state=$(ip netns exec "$netns_prefix-svc" "$tavrisk" --state --json --control="$1" 2>&1); then
        echo "0 tavrisk --state: $(tr '\n' ' ' <<<"$state")"
        return
    fi
    python3 -c 'import json,sys
try:
    m = json.load(sys.stdin)
except ValueError as e:
    print("0 the state is not JSON: %s" % e); sys.exit()
print(sum(1 for n in m["nodes"] for o in n["objects"] if o["maps_known"] and o["properties"]))' <<<"$state" 2>&1
}

netns_add_host svc 10.81.0.1/16
netns_add_host lone 10.81.0.2/16
hosts_made=0
# Simulated nodes up to $1, each with a battery, solar, a meter and a water heater.
add_nodes() {
    while [ "$hosts_made" -lt "$1" ]; do
        hosts_made=$((hosts_made + 1))
        netns_add_host "n$hosts_made" "10.81.1.$hosts_made/16"
        netns_start "n$hosts_made" "n$hosts_made" "$sim" --time=100 --object=0x027D01 --object=0x027901 \
            --object=0x028801 --object=0x026B01
        netns_wait_listening "n$hosts_made" "$netns_started" "tavrisk-sim $hosts_made"
    done
}

failed=0
# One service with $1 nodes polled every $2 s: it settles, then is measured over $3 cycles.
measure_cycles() {
    local nodes=$1 poll=$2 count=$3 socket="$netns_logs/svc-$1.sock"
    add_nodes "$nodes"
    netns_start svc "svc-$nodes" "$tavrisk" -D -q --poll="$poll" --time=200 --control="$socket"
    local pid=$netns_started want=$((nodes * 5)) got=0 answer
    netns_wait_listening svc "$pid" "the service"
    # Until the model is complete or a minute has passed: a busy machine is slow, not broken.
    for _ in $(seq 600); do
        answer=$(objects_read "$socket") || true
        got=${answer%% *}
        [[ $got =~ ^[0-9]+$ ]] || got=0
        [ "$got" -ge "$want" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$got" -lt "$want" ]; then
        echo "bench_service: the model held $got of $want objects with $nodes nodes" >&2
        [ "$answer" = "$got" ] || echo "bench_service: ${answer#* }" >&2
        kill -0 "$pid" 2>/dev/null || { echo "bench_service: the service exited:" >&2; cat "$netns_logs/svc-$nodes.log" >&2; }
        failed=1
        netns_stop "$pid"
        return
    fi
    sleep "$poll" # past the first full read: what follows is polling alone
    local before after
    before=$(cpu_ticks "$pid")
    sleep $((poll * count))
    after=$(cpu_ticks "$pid")
    local rss
    rss=$(rss_kb "$pid")
    netns_stop "$pid"
    # ms of CPU per cycle and per object per cycle
    awk -v n="$nodes" -v t=$((after - before)) -v hz="$ticks" -v c="$count" -v rss="$rss" -v p="$poll" 'BEGIN {
        ms = t * 1000 / hz / c
        printf "%-6d %-8d %-10d %-14.2f %-18.3f %-10.3f %d\n", n, n * 5, p, ms, ms / (n * 5), ms / (p * 10), rss
    }'
}

echo "== polling: CPU per poll cycle (utime+stime of the service over the cycles) and idle RSS"
echo "nodes  objects  poll (s)   CPU/cycle ms   CPU/object/cycle ms  core %     RSS kB"
for n in $nodes_list; do
    measure_cycles "$n" 2 "$cycles"
done
if [ "$share_nodes" -gt 0 ]; then
    echo "== $share_nodes nodes x 4 objects (+ node profiles) polled every 10 s for $share_seconds s"
    echo "nodes  objects  poll (s)   CPU/cycle ms   CPU/object/cycle ms  core %     RSS kB"
    measure_cycles "$share_nodes" 10 $((share_seconds / 10))
fi

echo "== one-shot Get of 0x80 from storage battery 1: through the control socket and from a host of its own"
add_nodes 1
socket="$netns_logs/svc-oneshot.sock"
netns_start svc svc-oneshot "$tavrisk" -D -q --poll=60 --time=200 --control="$socket"
svc_pid=$netns_started
netns_wait_listening svc "$svc_pid" "the service"
for _ in $(seq 200); do
    [ -S "$socket" ] && break
    sleep 0.05
done
if [ ! -S "$socket" ]; then
    echo "bench_service: the service never made its control socket $socket:" >&2
    cat "$netns_logs/svc-oneshot.log" >&2
    exit 1
fi
get() { # HOST
    ip netns exec "$netns_prefix-$1" "$tavrisk" -q --addr=10.81.1.1 --eoj=0x027D01 -r=0x80 \
        --control="$socket" >/dev/null 2>"$netns_logs/get.err"
}
via_total=0
alone_total=0
for _ in $(seq "$runs"); do
    for where in svc lone; do
        start=$(date +%s%N)
        if ! get "$where"; then
            echo "bench_service: a Get from $where failed: $(tr '\n' ' ' <"$netns_logs/get.err")" >&2
            failed=1
        fi
        end=$(date +%s%N)
        if [ "$where" = svc ]; then
            via_total=$((via_total + end - start))
        else
            alone_total=$((alone_total + end - start))
        fi
    done
done
awk -v v="$via_total" -v a="$alone_total" -v r="$runs" 'BEGIN {
    printf "through the service %.2f ms, alone %.2f ms, ratio %.2f (mean of %d each, alternated)\n",
        v / r / 1e6, a / r / 1e6, (a > 0 ? v / a : 0), r
}'
exit "$failed"
