#!/usr/bin/env bash
# The service's memory and CPU under a hostile announcer (tools/model_flood), on
# a virtual LAN of network namespaces (tools/netns.sh); run as root.
#
#   tools/bench_model.sh [--build=DIR] [--tavrisk=PATH] [-- SERVICE OPTIONS...]
#
# memory: VmRSS of tavrisk -D with one honest simulated device (the baseline),
#   then at the peak and at the end of 10 s of 200 invented nodes x 4 objects x
#   128 values of 200 bytes, and 3 s after (evictions give memory back by then).
# cpu: the service's CPU time over 10 s of 5,000 INF a second from 4 senders,
#   each an object of 8 short values that change every frame: after the burst
#   (the model as full as it lets the burst make it), and on a fresh service.
set -euo pipefail

build=build
tavrisk=
service_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --build=*) build=${1#*=} ;;
    --tavrisk=*) tavrisk=${1#*=} ;;
    --) shift; service_args=("$@"); break ;;
    *) echo "usage: $0 [--build=DIR] [--tavrisk=PATH] [-- SERVICE OPTIONS...]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$(id -u)" != 0 ]; then
    echo "bench_model: needs root for network namespaces" >&2
    exit 2
fi
tavrisk=$(realpath "${tavrisk:-$build/tavrisk}")
sim=$(realpath "$build/tavrisk-sim")
flood=$(realpath "$build/tools/model_flood")
here=$(dirname "$0")
source "$here/netns.sh"
netns_begin tavmem

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

netns_add_host svc 10.82.0.1/16
netns_add_host dev 10.82.0.2/16
netns_add_host bad 10.82.0.3/16
# Every address of 10.82.1.0/24 is the hostile host's own.
ip -n "$netns_prefix-bad" route add local 10.82.1.0/24 dev lo
netns_start dev dev "$sim" --object=0x027D01 --object=0x028801
netns_wait_listening dev "$netns_started" "tavrisk-sim"

run_service() {
    netns_start svc "svc-$1" "$tavrisk" -D --control="$netns_logs/svc-$1.sock" "${service_args[@]}"
    svc=$netns_started
    netns_wait_listening svc "$svc" "the service"
    sleep 5 # the device found and read
}

run_service memory
baseline=$(rss_kb "$svc")
figures=$(ip netns exec "$netns_prefix-bad" "$flood" --to=10.82.0.1 --from=10.82.1.1 --senders=200 --objects="${FLOOD_OBJECTS:-4}" \
    --bytes=200 --epcs=128 --rate="${FLOOD_RATE:-5000}" --seconds="${FLOOD_SECONDS:-10}" --server-pid="$svc" || true)
sleep 3
after=$(rss_kb "$svc")
echo "memory: baseline_kb=$baseline $figures after_3s_kb=$after"
# PERF=FILE: where the service's profile over this flood goes (perf record -g).
perf_pid=
if [ -n "${PERF:-}" ]; then
    perf record -g -o "$PERF" -p "$svc" -- sleep 10 >/dev/null 2>&1 &
    perf_pid=$!
fi
figures=$(ip netns exec "$netns_prefix-bad" "$flood" --to=10.82.0.1 --from=10.82.1.240 --senders=4 --objects=1 \
    --bytes=4 --epcs=8 --rate=5000 --seconds=10 --server-pid="$svc" || true)
[ -z "$perf_pid" ] || wait "$perf_pid"
echo "cpu after the burst: $figures"
netns_stop "$svc"

run_service cpu
figures=$(ip netns exec "$netns_prefix-bad" "$flood" --to=10.82.0.1 --from=10.82.1.1 --senders=4 --objects=1 \
    --bytes=4 --epcs=8 --rate=5000 --seconds=10 --server-pid="$svc" || true)
echo "cpu: $figures"
netns_stop "$svc"
