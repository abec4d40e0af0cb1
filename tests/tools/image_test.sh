#!/usr/bin/env bash
# The container image on a virtual LAN: its entrypoint, run with buildah run
# (chroot isolation: this machine's runtime cannot start containers) inside a
# host's network namespace, finds a simulated storage battery and publishes it
# to a broker on another host, from the environment's settings alone, and then
# as the Home Assistant add-on, from its options and the supervisor's broker.
# The same entrypoint in a namespace with nothing but loopback says that
# multicast cannot reach the LAN.
#
#   tests/tools/image_test.sh IMAGE BUILD      (as root; make test-image)
set -uo pipefail

image=${1:?"usage: $0 IMAGE BUILD"}
build=${2:?"usage: $0 IMAGE BUILD"}
if [ "$(id -u)" != 0 ]; then
    echo "image test: skipped, it needs root (network namespaces)"
    exit 0
fi
if ! buildah inspect --type image "$image" >/dev/null 2>&1; then
    echo "FAIL: no image $image (make image IMAGE_ARGS='--local-base --isolation chroot' builds it)"
    exit 1
fi
source "$(dirname "$0")/../../tools/netns.sh"
netns_begin tavimage
container=$(buildah from --pull=never --name "tavimage-$$" "$image") || exit 1
trap 'buildah rm "$container" >/dev/null 2>&1; netns_cleanup' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

netns_add_host battery 192.168.79.11/24
netns_add_host broker 192.168.79.2/24
netns_add_host service 192.168.79.10/24
netns_start battery battery "$build/tavrisk-sim" --object=0x027D01 --set=0x027D01:0xE4=72
netns_wait_listening battery "$netns_started" "The simulated battery"
printf 'listener 1883 192.168.79.2\nallow_anonymous true\n' >"$netns_logs/mosquitto.conf"
netns_start broker mosquitto /usr/sbin/mosquitto -c "$netns_logs/mosquitto.conf"
for _ in $(seq 100); do
    ip netns exec "$netns_prefix-broker" ss -Hltn 'sport = :1883' | grep -q . && break
    sleep 0.05
done
netns_start broker subscriber timeout 90 mosquitto_sub -h 192.168.79.2 -v -t '#'
subscriber=$netns_started

# published LINE: true once the broker got LINE (a topic and its payload).
published() {
    for _ in $(seq 300); do
        grep -qxF "$1" "$netns_logs/subscriber.log" 2>/dev/null && return 0
        kill -0 "$subscriber" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}

# From the environment: the battery's charge (0xE4, 72 %) found, read and bridged.
netns_start service container buildah run --isolation chroot --network=host \
    --env TAVRISK_MQTT_URL=mqtt://192.168.79.2:1883 --env TAVRISK_POLL=5 "$container" -- /usr/lib/tavrisk/entrypoint
service=$netns_started
if ! published 'tavrisk/192_168_79_11_027d01/remainingCapacity3 72'; then
    fail "the service in the container published no battery charge; what the broker got:"$'\n'"$(head -c 2000 "$netns_logs/subscriber.log")"$'\n'"the container said:"$'\n'"$(tail -n 20 "$netns_logs/container.log")"
fi
grep -q 'cannot reach the LAN' "$netns_logs/container.log" && fail "the host network was taken for a container's: $(cat "$netns_logs/container.log")"
netns_stop "$service"

# As the add-on: the options in /data/options.json (the battery named, another
# topic prefix), the broker from the supervisor's service (here a file).
work=$(mktemp -d)
printf '%s\n' '{"poll": 5, "log_changes": false, "interfaces": [], "mqtt_base": "home",
  "ha_prefix": "homeassistant", "ha_discovery": true, "remove_after": 86400, "metrics": "",
  "devices": [{"name": "battery", "address": "192.168.79.11", "eoj": "0x027D01"}]}' >"$work/options.json"
mkdir -p "$work/supervisor/services"
printf '%s\n' '{"data": {"host": "192.168.79.2", "port": 1883, "ssl": false, "username": "", "password": ""}}' \
    >"$work/supervisor/services/mqtt"
# /data is a volume, new at each run: the options go elsewhere and are named.
buildah copy --quiet "$container" "$work/options.json" /srv/test/options.json >/dev/null
buildah copy --quiet "$container" "$work/supervisor" /srv/test/supervisor >/dev/null
rm -rf "$work"
# The supervisor's side of a Home Assistant host (172.30.32.1) is not in the namespace:
# the page listens on its loopback instead, read-only as through ingress.
netns_start service addon buildah run --isolation chroot --network=host --env SUPERVISOR_TOKEN=test \
    --env SUPERVISOR_URL=file:///srv/test/supervisor --env TAVRISK_OPTIONS=/srv/test/options.json \
    --env TAVRISK_INGRESS_LISTEN=127.0.0.1:8099 "$container" -- /usr/lib/tavrisk/entrypoint
if ! published 'home/battery/remainingCapacity3 72'; then
    fail "the add-on published no battery charge under its name; the add-on said:"$'\n'"$(tail -n 20 "$netns_logs/addon.log")"
fi
grep -q '^tavrisk add-on: 1 device(s) configured, broker 192.168.79.2$' "$netns_logs/addon.log" ||
    fail "the add-on did not say what it configured: $(head -n 5 "$netns_logs/addon.log")"

# Without the host's network the entrypoint says so before the service starts: with
# loopback alone, and with only an address of podman's container network.
netns_add_host bridged 10.88.0.5/16
for case in "unshare --net|no address but loopback" \
    "ip netns exec $netns_prefix-bridged|only a container network's address (10.88.0.5)"; do
    read -r -a run_in <<<"${case%%|*}"
    said=$(timeout 10 "${run_in[@]}" buildah run --isolation chroot --network=host "$container" -- \
        /usr/lib/tavrisk/entrypoint 2>&1)
    grep -qF "this container has ${case#*|}: multicast to 224.0.23.0 cannot reach the LAN" <<<"$said" ||
        fail "${case%%|*}: no word on the missing host network: $said"
done

if [ "$failures" -ne 0 ]; then
    echo "image test: $failures failure(s)"
    exit 1
fi
echo "image test: the image's service, and the add-on, found the simulated battery and published it; without the host's network it said so"
