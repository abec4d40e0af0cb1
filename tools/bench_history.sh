#!/usr/bin/env bash
# What keeping the history costs the running service: 32 simulated nodes of 4
# objects whose powers move all the time and whose meters count, polled every
# 10 s, the service measured (utime + stime) over the same time with the history
# off and on, in alternating rounds. Runs on the virtual LAN of tools/netns.sh (root).
#
#   tools/bench_history.sh [--build=DIR] [--nodes=N] [--seconds=S] [--rounds=N]
#
# Exit status: 0, 1 when a measurement failed, 2 on a usage error. Never on speed.
set -euo pipefail

build=build
nodes=32
seconds=60
rounds=2
for arg in "$@"; do
    case $arg in
    --build=*) build=${arg#*=} ;;
    --nodes=*) nodes=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --rounds=*) rounds=${arg#*=} ;;
    *) echo "usage: $0 [--build=DIR] [--nodes=N] [--seconds=S] [--rounds=N]" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" != 0 ]; then
    echo "bench_history: needs root for network namespaces" >&2
    exit 2
fi
tavrisk=$(realpath "$build/tavrisk")
sim=$(realpath "$build/tavrisk-sim")
here=$(dirname "$0")
# shellcheck source=tools/netns.sh
source "$here/netns.sh"
netns_begin tavhist

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

netns_add_host svc 10.82.0.1/16
for n in $(seq "$nodes"); do
    netns_add_host "n$n" "10.82.1.$n/16"
    # A battery charging and discharging, panels, a meter counting, a water heater.
    netns_start "n$n" "n$n" "$sim" --time=100 --object=0x027D01 --object=0x027901 --object=0x028801 \
        --object=0x026B01 --vary=0x027D01:0xD3=-2000..2000/60 --vary=0x027901:0xE0=0..4000/90 \
        --vary=0x028801:0xE7=100..3000/45 --vary=0x028801:0xE0=1000..2000/3600
    netns_wait_listening "n$n" "$netns_started" "tavrisk-sim $n"
done

# The service's CPU ms over $seconds with its history at $1 (off, or a file).
measure() {
    local history=$1 socket="$netns_logs/svc.sock"
    netns_start svc svc "$tavrisk" -D -q --poll=10 --time=200 --control="$socket" --history="$history"
    local pid=$netns_started
    netns_wait_listening svc "$pid" "the service"
    sleep 15 # the first reads of every object, then polling alone
    local before after
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    netns_stop "$pid"
    echo $(((after - before) * 1000 / ticks))
}

echo "== $nodes nodes x 4 objects polled every 10 s, values moving: service CPU over $seconds s"
echo "round  history off ms  history on ms  difference, % of a core"
database="$netns_logs/history.db"
for round in $(seq "$rounds"); do
    off=$(measure off)
    on=$(measure "$database")
    awk -v r="$round" -v off="$off" -v on="$on" -v s="$seconds" \
        'BEGIN { printf "%-6d %-15d %-14d %.3f\n", r, off, on, (on - off) / (s * 10) }'
done
ls -l "$database" | awk '{ print "database after the rounds: " $5 " bytes" }'
