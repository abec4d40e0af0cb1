#!/usr/bin/env bash
# make demo: a virtual home network of network namespaces with simulated
# ECHONET Lite devices, searched by tavrisk from a host of its own.
#
#   tools/demo.sh [BUILD_DIR]      (the directory holding tavrisk and tavrisk-sim; default build)
#
# One namespace holds a bridge; every host is a namespace with a veth into it,
# an address in 192.168.77.0/24 and a route for 224.0.0.0/4, no default route.
# Nothing is created in the machine's own namespace and nothing is sent on its
# network. Everything made here is removed on exit, also after Ctrl-C.
set -euo pipefail

build=${1:-build}
tavrisk=$build/tavrisk
sim=$build/tavrisk-sim

if [ "$(id -u)" -ne 0 ]; then
    echo "The demo needs root for network namespaces: run it as root (sudo make demo)." >&2
    exit 1
fi
for program in "$tavrisk" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "$program is missing: build it first (make demo builds it)." >&2
        exit 1
    fi
done

# Unique to this run, so it never meets the tests' or another demo's namespaces.
prefix=tavdemo-$$
lan=$prefix-lan
hosts=()
pids=()
declare -A pid_of
logs=$(mktemp -d)

cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for ns in "${hosts[@]}" "$lan"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$lan"
# Snooping off: group traffic reaches every port, however late a host joined.
ip -n "$lan" -b - <<EOF
link add br0 type bridge mcast_snooping 0
link set br0 up
EOF

# add_host NAME NUMBER: a host at 192.168.77.NUMBER on the bridge.
add_host() {
    local ns=$prefix-$1
    hosts+=("$ns")
    ip netns add "$ns"
    ip -n "$lan" -b - <<EOF
link add p$2 type veth peer name eth0 netns $ns
link set p$2 master br0 up
EOF
    ip -n "$ns" -b - <<EOF
addr add 192.168.77.$2/24 dev eth0
link set eth0 up
link set lo up
route add 224.0.0.0/4 dev eth0
EOF
}

# start NAME PROGRAM ARGS...: runs a node in the host NAME, its output in a log.
start() {
    local name=$1
    shift
    ip netns exec "$prefix-$name" "$@" >"$logs/$name.log" 2>&1 &
    pids+=("$!")
    pid_of[$name]=$!
}

# Waits until the node in host NAME has its ECHONET Lite port open.
wait_listening() {
    for _ in $(seq 100); do
        if ip netns exec "$prefix-$1" ss -Hlun 'sport = :3610' | grep -q .; then
            return 0
        fi
        if ! kill -0 "${pid_of[$1]}" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    echo "The node in $1 did not start:" >&2
    cat "$logs/$1.log" >&2
    exit 1
}

add_host energy 11
add_host meter 12
add_host node 13
add_host misc 14
add_host ctl 2

start energy "$sim" --object=0x027D01 --object=0x027901 \
    --set=0x027D01:0xDA=0x42 --set=0x027D01:0xCF=0x42 --set=0x027D01:0xD3=-1500 \
    --set=0x027D01:0xE2=7200 --set=0x027D01:0xE4=72 \
    --set=0x027901:0xE0=1500 --set=0x027901:0xE1=24500
start meter "$sim" --object=0x028801 --object=0x026B01 \
    --set=0x028801:0xD3=1 --set=0x028801:0xE0=123456 --set=0x028801:0xE7=850 \
    --set=0x026B01:0xB0=0x41 --set=0x026B01:0xB3=60 --set=0x026B01:0xE1=120 --set=0x026B01:0xE2=370
start node "$tavrisk" -D
start misc "$sim" --object=0x026201 --object=0x026202 --object=0x03B001 \
    --set=0x026202:0x80=0x31 --set=0x03B001:0x84=120
for name in energy meter node misc; do
    wait_listening "$name"
done

cat <<EOF
A virtual home network (network namespaces; nothing leaves this machine):
  192.168.77.11  tavrisk-sim  storage battery 0x027D01, household solar power generation 0x027901
  192.168.77.12  tavrisk-sim  low-voltage smart electric energy meter 0x028801, electric water heater 0x026B01
  192.168.77.13  tavrisk -D   controller 0x05FF01
  192.168.77.14  tavrisk-sim  two objects of generic class 0x0262, one of generic class 0x03B0
  192.168.77.2   tavrisk      the all-device search below

$ tavrisk
EOF
ip netns exec "$prefix-ctl" timeout 8 "$tavrisk"
