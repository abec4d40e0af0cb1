# shellcheck shell=bash
# Sourced by tools/demo.sh and tools/bench_lan.sh: a virtual LAN of network
# namespaces and the processes run in it, all removed on exit.
#
# One namespace holds a bridge; every host is a namespace with a veth into it,
# its address and a route for 224.0.0.0/4, no default route. Nothing is
# created in the machine's own namespace and nothing is sent on its network.
# Names are PREFIX-<pid of the script>-..., so the demo, the benchmarks and
# repeated runs never meet each other's namespaces.
#
#   netns_begin PREFIX                      the bridge, a log folder, cleanup on every exit
#   netns_add_host HOST ADDR/LEN            a host namespace "$netns_prefix-HOST"
#   netns_start HOST NAME PROGRAM ARGS...   runs it in HOST, output in "$netns_logs/NAME.log";
#                                           sets netns_started to its pid
#   netns_stop PID
#   netns_wait_listening HOST PID WHAT      until PID has its ECHONET Lite port open;
#                                           otherwise "WHAT did not start:", its log, exit 1

netns_prefix=
netns_logs=
netns_started=
netns_made=()            # every namespace made, the bridge's first
declare -gA netns_running # pid -> name of every process started and not yet stopped

netns_cleanup() {
    # A second Ctrl-C must not cut the cleanup short; it ends by itself.
    trap - EXIT
    trap '' INT TERM
    local pid i
    for pid in "${!netns_running[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    # Bounded: whatever still runs after 2 s is killed outright.
    for _ in $(seq 40); do
        local alive=0
        for pid in "${!netns_running[@]}"; do
            if kill -0 "$pid" 2>/dev/null; then
                alive=1
            fi
        done
        [ "$alive" = 0 ] && break
        sleep 0.05
    done
    for pid in "${!netns_running[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    # Hosts before the bridge: deleting a host takes its veth pair with it.
    for ((i = ${#netns_made[@]} - 1; i >= 0; --i)); do
        ip netns del "${netns_made[i]}" 2>/dev/null || true
    done
    if [ -n "$netns_logs" ]; then
        rm -rf "$netns_logs"
    fi
}

netns_begin() {
    local ns
    # Namespaces of a run that was killed outright (its pid is gone) are
    # removed, with the processes it left running in them.
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        if [[ $ns =~ ^$1-([0-9]+)- ]] && ! kill -0 "${BASH_REMATCH[1]}" 2>/dev/null; then
            ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
    netns_prefix=$1-$$
    trap netns_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    netns_logs=$(mktemp -d)

    ip netns add "$netns_prefix-lan"
    netns_made+=("$netns_prefix-lan")
    # Snooping off: group traffic reaches every port, however late a host joined.
    ip -n "$netns_prefix-lan" -b - <<EOF
link add br0 type bridge mcast_snooping 0
link set br0 up
EOF
}

netns_add_host() {
    local ns=$netns_prefix-$1 port=p${#netns_made[@]}
    ip netns add "$ns"
    netns_made+=("$ns")
    ip -n "$netns_prefix-lan" -b - <<EOF
link add $port type veth peer name eth0 netns $ns
link set $port master br0 up
EOF
    ip -n "$ns" -b - <<EOF
addr add $2 dev eth0
link set eth0 up
link set lo up
route add 224.0.0.0/4 dev eth0
EOF
}

netns_start() {
    local host=$1 name=$2
    shift 2
    # A service keeps its history in a state directory of its own, beside its log, never
    # in the machine's /var/lib/tavrisk.
    mkdir -p "$netns_logs/$name.state"
    STATE_DIRECTORY=$netns_logs/$name.state ip netns exec "$netns_prefix-$host" "$@" >"$netns_logs/$name.log" 2>&1 &
    netns_started=$!
    netns_running[$netns_started]=$name
}

netns_stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    unset "netns_running[$1]"
}

netns_wait_listening() {
    local name=${netns_running[$2]}
    for _ in $(seq 200); do
        if ip netns exec "$netns_prefix-$1" ss -Hlun 'sport = :3610' | grep -q .; then
            return 0
        fi
        if ! kill -0 "$2" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    echo "$3 did not start:" >&2
    cat "$netns_logs/$name.log" >&2
    exit 1
}
