#!/usr/bin/env bash
# The container image on a virtual LAN: its entrypoint, run with buildah run
# (chroot isolation: this machine's runtime cannot start containers) inside a
# host's network namespace, finds a simulated storage battery and publishes it
# to a broker on another host, from the environment's settings alone. Then the
# same entrypoint in a namespace with nothing but loopback says that multicast
# cannot reach the LAN.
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
netns_start broker subscriber timeout 60 mosquitto_sub -h 192.168.79.2 -v -t 'tavrisk/#'
subscriber=$netns_started

netns_start service container buildah run --isolation chroot --network=host \
    --env TAVRISK_MQTT_URL=mqtt://192.168.79.2:1883 --env TAVRISK_POLL=5 "$container" -- /usr/lib/tavrisk/entrypoint
# The battery's charge (0xE4, 72 %) as the service publishes it: found, read, bridged.
published=
for _ in $(seq 300); do
    if grep -qx 'tavrisk/192_168_79_11_027d01/remainingCapacity3 72' "$netns_logs/subscriber.log" 2>/dev/null; then
        published=1
        break
    fi
    kill -0 "$subscriber" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$published" ]; then
    fail "the service in the container published no battery charge; what the broker got:"$'\n'"$(head -c 2000 "$netns_logs/subscriber.log")"$'\n'"the container said:"$'\n'"$(tail -n 20 "$netns_logs/container.log")"
fi
grep -q 'cannot reach the LAN' "$netns_logs/container.log" && fail "the host network was taken for a container's: $(cat "$netns_logs/container.log")"

# Without a network of its own the entrypoint says so before the service starts.
said=$(timeout 10 unshare --net buildah run --isolation chroot --network=host "$container" -- /usr/lib/tavrisk/entrypoint 2>&1)
grep -q 'no address but loopback: multicast to 224.0.23.0 cannot reach the LAN' <<<"$said" ||
    fail "no word on the missing host network: $said"

if [ "$failures" -ne 0 ]; then
    echo "image test: $failures failure(s)"
    exit 1
fi
echo "image test: the image's service found the simulated battery and published it; without the host's network it said so"
