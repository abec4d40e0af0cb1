#!/usr/bin/env bash
# The container's start. Under Home Assistant's supervisor (/data/options.json and a
# token) the add-on's options make the configuration; otherwise /config/tavrisk.conf
# when it is mounted, with TAVRISK_MQTT_URL and TAVRISK_POLL on the command line
# (which wins over the file, key by key). Arguments go to the service after those.
set -euo pipefail

me="tavrisk container"
config=${TAVRISK_CONFIG:-/config/tavrisk.conf}
options=${TAVRISK_OPTIONS:-/data/options.json}

if [ -n "${SUPERVISOR_TOKEN:-}" ] && [ -f "$options" ]; then
    exec /usr/lib/tavrisk/ha-addon-run
fi

# Multicast goes only as far as the container's own network: without the host's, the
# service sees no device, so say why before it starts rather than leave it silent.
# The addresses are the kernel's local ones; a container network has only its
# runtime's default ranges (podman 10.88, docker 172.17, slirp4netns 10.0.2, Home
# Assistant's hassio 172.30.32-33).
addresses=$(awk '/\|--/ { address = $2 } /\/32 host LOCAL/ { print address }' /proc/net/fib_trie 2>/dev/null |
    sort -u | grep -v '^127\.' || true)
lan=
for address in $addresses; do
    case $address in
        10.88.* | 172.17.* | 10.0.2.* | 172.30.3[23].*) ;;
        *) lan=$address ;;
    esac
done
if [ -z "$lan" ]; then
    if [ -n "$addresses" ]; then
        held="only a container network's address ($(echo $addresses | sed 's/ /, /g'))"
    else
        held="no address but loopback"
    fi
    echo "$me: this container has $held: multicast to 224.0.23.0 cannot reach the LAN and no device will be found; run it with the host's network (--network=host)" >&2
fi

args=(-D)
if [ -f "$config" ]; then
    args+=("--config=$config")
elif [ -e /config ] && [ -n "$(ls -A /config 2>/dev/null)" ]; then
    echo "$me: /config holds no tavrisk.conf: running on the environment's settings alone" >&2
fi
[ -z "${TAVRISK_MQTT_URL:-}" ] || args+=("--mqtt=$TAVRISK_MQTT_URL")
[ -z "${TAVRISK_POLL:-}" ] || args+=("--poll=$TAVRISK_POLL")
exec tavrisk "${args[@]}" "$@"
