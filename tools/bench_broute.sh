#!/usr/bin/env bash
# The route-B link's figures with the fake module on a pseudo-terminal: the
# time from the service's start to the meter's first reading in the model,
# with an empty PAN cache (a scan) and again with the cache (no scan); then the
# service's CPU time over a run polling the meter every 10 s, against the same
# service without the link. Runs in a namespace of its own (needs root).
#
#   tools/bench_broute.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
tavrisk=$build/tavrisk
fake=$build/tools/fake-wisun-module
work=$(mktemp -d)
ns=tavbroute-$$
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" route add 224.0.0.0/4 dev lo
printf 'ABCDEFGH2345\n' >"$work/pw"
chmod 600 "$work/pw"

now_ms() { date +%s%3N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# start_service [broute]: the service in the namespace; its pid in $service.
start_service() {
    local args=(-D -q --control="$work/ctl.sock" --poll=10)
    if [ "${1:-}" = broute ]; then
        args+=(--broute="$work/tty" --broute-id=00112233445566778899AABBCCDDEEFF
               --broute-password-file="$work/pw" --broute-cache="$work/pan" --broute-poll=10)
    fi
    ip netns exec "$ns" "$tavrisk" "${args[@]}" 2>>"$work/service.log" &
    service=$!
    pids+=("$service")
}

first_reading() {
    local started=$1
    for _ in $(seq 600); do
        if ip netns exec "$ns" "$tavrisk" --state --json --control="$work/ctl.sock" 2>/dev/null | grep -q '"epc":"0xE7"'; then
            echo $(( $(now_ms) - started ))
            return
        fi
        sleep 0.02
    done
    echo "none"
}

"$fake" --link="$work/tty" --scan-ms=200 >/dev/null 2>&1 &
pids+=("$!")
sleep 0.3
for run in "with a scan" "with the PAN kept"; do
    started=$(now_ms)
    start_service broute
    echo "start to the first reading ($run): $(first_reading "$started") ms"
    kill "$service"; wait "$service" 2>/dev/null || true
done

hz=$(getconf CLK_TCK)
for kind in broute lan; do
    start_service "$kind"
    sleep 3 # the join and the first reads done
    before=$(cpu_ticks "$service")
    sleep "$seconds"
    after=$(cpu_ticks "$service")
    echo "CPU over ${seconds} s ($kind): $(( (after - before) * 1000 / hz )) ms"
    kill "$service"; wait "$service" 2>/dev/null || true
done
