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
fake_module=$build/tools/fake-wisun-module

if [ "$(id -u)" -ne 0 ]; then
    echo "The demo needs root for network namespaces: run it as root (sudo make demo)." >&2
    exit 1
fi
for program in "$tavrisk" "$sim" "$fake_module"; do
    if [ ! -x "$program" ]; then
        echo "$program is missing: build it first (make demo builds it)." >&2
        exit 1
    fi
done

# shellcheck source=tools/netns.sh
. "$(dirname "$0")/netns.sh"
# Its own prefix, so it never meets the tests', the benchmarks' or another demo's namespaces.
netns_begin tavdemo
declare -A pid_of

# start NAME PROGRAM ARGS...: runs a node in the host NAME, its output in a log.
start() {
    netns_start "$1" "$1" "${@:2}"
    pid_of[$1]=$netns_started
}

netns_add_host energy 192.168.77.11/24
netns_add_host meter 192.168.77.12/24
netns_add_host node 192.168.77.13/24
netns_add_host misc 192.168.77.14/24
netns_add_host home 192.168.77.15/24
netns_add_host ctl 192.168.77.2/24

start energy "$sim" --object=0x027D01 --object=0x027901 \
    --set=0x027D01:0xDA=0x43 --set=0x027D01:0xCF=0x42 --set=0x027D01:0xD3=-1500 \
    --set=0x027D01:0xE2=7200 --set=0x027D01:0xE4=72 \
    --set=0x027901:0xE0=1500 --set=0x027901:0xE1=24500
start meter "$sim" --object=0x028801 --object=0x026B01 \
    --set=0x028801:0xD3=1 --set=0x028801:0xE0=123456 --set=0x028801:0xE7=850 \
    --set=0x026B01:0xB0=0x41 --set=0x026B01:0xB3=60 --set=0x026B01:0xE1=120 --set=0x026B01:0xE2=370
# A tavrisk node that also watches: it prints what other nodes announce, one line a property.
start node "$tavrisk" -D --brief -q
start misc "$sim" --object=0x026201 --object=0x026202 --object=0x03B001 \
    --set=0x026202:0x80=0x31 --set=0x03B001:0x84=120
# The home's own smart meter over route B: a Wi-SUN module (the fake, on a
# pseudo-terminal) read by the service, which republishes it on the LAN.
broute_dir=$netns_logs/broute
mkdir -p "$broute_dir"
printf 'ABCDEFGH2345\n' >"$broute_dir/password"
chmod 600 "$broute_dir/password"
netns_start home wisun "$fake_module" --link="$broute_dir/tty" --power=-320 --power-step=3 --announce-ms=5000
for _ in $(seq 100); do
    [ -e "$broute_dir/tty" ] && break
    sleep 0.05
done
netns_start home home "$tavrisk" -D --control="$broute_dir/control.sock" --broute="$broute_dir/tty" \
    --broute-id=00112233445566778899AABBCCDDEEFF --broute-password-file="$broute_dir/password" \
    --broute-cache="$broute_dir/pan" --broute-republish --broute-poll=10
pid_of[home]=$netns_started
for name in energy meter node misc home; do
    netns_wait_listening "$name" "${pid_of[$name]}" "The node in $name"
done

in_ctl() { ip netns exec "$netns_prefix-ctl" "$@"; }

if [ "${WEB:-}" = 1 ]; then
    # The service with its home page on the controller's loopback, forwarded to
    # this machine's loopback only; it runs until Ctrl-C.
    port=${WEB_PORT:-9611}
    start ctl "$tavrisk" -D --poll=10 --web=127.0.0.1:$port --control="$netns_logs/tavrisk.sock"
    "$(dirname "$0")/web_forward.py" "$netns_prefix-ctl" "$port" >"$netns_logs/forward.log" 2>&1 &
    netns_running[$!]=forward
    cat <<EOF
A home network on this machine (network namespaces; nothing leaves it), with the
service and its home page, forwarded to this machine's loopback only:

    http://127.0.0.1:$port/

Open it in a browser on this machine. Ctrl-C ends the demo and removes everything.
EOF
    while kill -0 "${pid_of[ctl]}" 2>/dev/null; do
        sleep 1
    done
    echo "The service ended:" >&2
    tail -5 "$netns_logs/ctl.log" >&2
    exit 1
fi

if [ "${DEMO:-}" = full ]; then
    cat <<EOF
A virtual home network (network namespaces; nothing leaves this machine):
  192.168.77.11  tavrisk-sim  storage battery 0x027D01, household solar power generation 0x027901
  192.168.77.12  tavrisk-sim  low-voltage smart electric energy meter 0x028801, electric water heater 0x026B01
  192.168.77.13  tavrisk -D   controller 0x05FF01
  192.168.77.14  tavrisk-sim  two objects of generic class 0x0262, one of generic class 0x03B0
  192.168.77.15  tavrisk -D   the home's route-B smart meter 0x028801, read over a Wi-SUN module
  192.168.77.2   tavrisk      the all-device search below

$ tavrisk
EOF
    in_ctl timeout 8 "$tavrisk"
    exit 0
fi

# show ARGS...: prints the command as typed, then runs tavrisk with ARGS from the controller's host.
show() {
    echo "\$ tavrisk $*"
    in_ctl "$tavrisk" "$@" 2>/dev/null | cut -d' ' -f2- || true
}

cat <<EOF
A home network on this machine (network namespaces; nothing leaves it):
  192.168.77.11 battery and solar panels, 192.168.77.12 smart meter and water heater,
  192.168.77.13 a tavrisk node, 192.168.77.14 three other appliances,
  192.168.77.15 a tavrisk service reading the home's meter over route B (a Wi-SUN module);
  tavrisk runs on 192.168.77.2.

1. Who is there, one line per object:
\$ tavrisk --search --brief -q
EOF
in_ctl "$tavrisk" --search --brief -q --time=300 2>/dev/null | sed -nE 's/^[^ ]+ ([^ ]+) .* has (.*)$/\1  \2/p' | sort -u || true

echo
echo "2. The readings a home-energy user looks for:"
show --brief -q --addr=192.168.77.11 --eoj=0x027D01 -r=0xD3 -r=0xE2 -r=0xE4 -r=0xDA
show --brief -q --addr=192.168.77.11 --eoj=0x027901 -r=0xE0 -r=0xE1
show --brief -q --addr=192.168.77.12 --eoj=0x028801 -r=0xE7 -r=0xE0 -r=0xD3 -r=0xE1
show --brief -q --addr=192.168.77.12 --eoj=0x026B01 -r=0xB3 -r=0xE1 -r=0xE2

echo
echo "3. A write: the battery's operation mode, discharging now, to charging, read back,"
echo "   and the battery's announcement of the change as the watcher on 192.168.77.13 saw it:"
show --brief -q --addr=192.168.77.11 --eoj=0x027D01 --esv=0x61 -w=0xDA charging
show --brief -q --addr=192.168.77.11 --eoj=0x027D01 -r=0xDA
for _ in $(seq 20); do
    grep -q ' 0xDA ' "$netns_logs/node.log" 2>/dev/null && break
    sleep 0.05
done
echo "\$ tavrisk -D --brief -q   (on 192.168.77.13)"
grep ' 0xDA ' "$netns_logs/node.log" 2>/dev/null | cut -d' ' -f2- || echo "(no announcement seen)"

echo
echo "4. The same reading as JSON, for scripts:"
filter='{from: .source.address, object: .seoj.class, property: .properties[0].name, value: .properties[0].value, unit: .properties[0].unit}'
echo "\$ tavrisk --json -q --addr=192.168.77.11 --eoj=0x027D01 -r=0xE4 | jq -c '$filter'"
if command -v jq >/dev/null 2>&1; then
    in_ctl "$tavrisk" --json -q --addr=192.168.77.11 --eoj=0x027D01 -r=0xE4 2>/dev/null | jq -c "$filter" || true
else
    in_ctl "$tavrisk" --json -q --addr=192.168.77.11 --eoj=0x027D01 -r=0xE4 2>/dev/null || true
    echo "(jq is not installed: the line as tavrisk wrote it)"
fi
echo
echo "5. The smart meter over route B, next to the LAN meter: the service on 192.168.77.15 reads it"
echo "   through a Wi-SUN module (here a fake one on a pseudo-terminal) and republishes it on the LAN:"
for _ in $(seq 100); do
    grep -q broute_joined "$netns_logs/home.log" 2>/dev/null && break
    sleep 0.1
done
grep -E 'broute_(module|joined)' "$netns_logs/home.log" | sed 's/^/  /' || echo "  (the meter did not join)"
sleep 1
echo "\$ tavrisk --state   (on 192.168.77.15)"
ip netns exec "$netns_prefix-home" "$tavrisk" --state --control="$broute_dir/control.sock" 2>/dev/null | grep 0x028801 || true
show --brief -q --addr=192.168.77.15 --eoj=0x028801 -r=0xE7 -r=0xE0 -r=0xE3 -r=0xD3 -r=0xE1
echo
echo "The full all-device search of the text output: make demo DEMO=full"
