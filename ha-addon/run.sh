#!/usr/bin/env bash
# The add-on's start: the options Home Assistant saved (/data/options.json) become
# the service's configuration file, the broker comes from the supervisor's MQTT
# service, and the service runs in the foreground with its state in /data.
#
# Every option is checked here first, so that a wrong one is named in the add-on's
# log ("option devices[1].eoj: ..."); the service then checks the file it is given.
# Environment (for tests): TAVRISK_OPTIONS, TAVRISK_ADDON_DIR, SUPERVISOR_URL,
# TAVRISK_INGRESS_LISTEN, TAVRISK_PROGRAM.
set -euo pipefail

me="tavrisk add-on"
options=${TAVRISK_OPTIONS:-/data/options.json}
dir=${TAVRISK_ADDON_DIR:-/tmp/tavrisk-addon}
supervisor=${SUPERVISOR_URL:-http://supervisor}
# On the host's network the supervisor's ingress proxy comes from the hassio bridge,
# whose address on the host is this one; the page is not opened to the LAN. Beyond the
# loopback the service serves the page only with a password or read-only, and the add-on
# has no password to share with the proxy: through ingress the page shows and does not write.
ingress_listen=${TAVRISK_INGRESS_LISTEN:-172.30.32.1:8099}
program=${TAVRISK_PROGRAM:-tavrisk}

fail() {
    echo "$me: $*" >&2
    exit 1
}

[ -r "$options" ] || fail "cannot read the options ($options)"
jq -e 'type == "object"' "$options" >/dev/null 2>&1 || fail "the options ($options) are not a JSON object"

# One line per option that is missing or of the wrong kind; values are not repeated,
# only what each must be.
problems=$(jq -r '
  def ipv4: type == "string" and test("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$") and
            (split(".") | all(tonumber <= 255));
  def seconds($lo; $hi): type == "number" and . == floor and . >= $lo and . <= $hi;
  def prefix: type == "string" and length >= 1 and length <= 200 and (test("[+#]") | not);
  def check($name; $ok; $what): if $ok then empty else "option \($name): must be \($what)" end;
  . as $o |
  check("poll"; $o.poll | seconds(1; 86400); "whole seconds from 1 to 86400"),
  check("log_changes"; ($o.log_changes | type) == "boolean"; "true or false"),
  (if ($o.interfaces | type) != "array" then "option interfaces: must be a list of IPv4 addresses"
   else ($o.interfaces | to_entries[] |
         check("interfaces[\(.key)]"; .value | ipv4; "an IPv4 address such as 192.168.1.2")) end),
  (if ($o.devices | type) != "array" then "option devices: must be a list of devices"
   else ($o.devices | to_entries[] | .key as $i | .value as $d |
         if ($d | type) != "object" then "option devices[\($i)]: must be a device (name, address, eoj)"
         else
           check("devices[\($i)].name"; $d.name | type == "string" and test("^[A-Za-z0-9_-]{1,64}$");
                 "letters, digits, - and _"),
           check("devices[\($i)].address"; $d.address | ipv4; "an IPv4 address such as 192.168.1.20"),
           check("devices[\($i)].eoj"; $d.eoj | type == "string" and test("^0x[0-9A-Fa-f]{6}$");
                 "an object code such as 0x027D01"),
           check("devices[\($i)].poll"; $d.poll == null or ($d.poll | seconds(1; 86400));
                 "whole seconds from 1 to 86400, or left out")
         end) end),
  check("mqtt_base"; $o.mqtt_base | prefix; "a topic prefix of 1 to 200 bytes without + or #"),
  check("ha_prefix"; $o.ha_prefix | prefix; "a topic prefix of 1 to 200 bytes without + or #"),
  check("ha_discovery"; ($o.ha_discovery | type) == "boolean"; "true or false"),
  check("remove_after"; $o.remove_after | seconds(0; 31536000); "whole seconds from 0 to 31536000"),
  check("metrics"; $o.metrics == null or ($o.metrics | type == "string" and
        test("^(([0-9]{1,3}(\\.[0-9]{1,3}){3}:)?[0-9]{1,5})?$")); "a port or ADDRESS:PORT, or empty")
' "$options")
if [ -n "$problems" ]; then
    printf '%s: %s\n' "$me" "${problems//$'\n'/$'\n'"$me: "}" >&2
    exit 1
fi

# The broker the supervisor names (services: mqtt:need).
[ -n "${SUPERVISOR_TOKEN:-}" ] || fail "no SUPERVISOR_TOKEN: the add-on runs under Home Assistant's supervisor only"
if ! mqtt=$(curl -fsS --max-time 10 -H "Authorization: Bearer $SUPERVISOR_TOKEN" "$supervisor/services/mqtt"); then
    fail "the supervisor gave no MQTT broker: install and start the Mosquitto broker add-on (or another MQTT service)"
fi
jq -e '.data.host | type == "string" and length > 0' <<<"$mqtt" >/dev/null ||
    fail "the supervisor's MQTT service names no broker host"

mkdir -p "$dir"
chmod 700 "$dir"
password_file=$dir/mqtt.password
(umask 077 && jq -j '.data.password // ""' <<<"$mqtt" >"$password_file")
web=
# The page where the service has one (its usage names --web=).
usage=$("$program" --help 2>&1 || true)
if grep -q -- '--web=' <<<"$usage"; then
    web=$ingress_listen
fi

# JSON strings are TOML basic strings: jq's quoting is the file's.
jq -r --argjson mqtt "$mqtt" --arg password_file "$password_file" --arg web "$web" '
  . as $o | $mqtt.data as $b |
  "# Written by the add-on from its options at each start.",
  "poll = \($o.poll)",
  "log_changes = \($o.log_changes)",
  (if ($o.interfaces | length) > 0 then "interfaces = \($o.interfaces | tojson)" else empty end),
  ($o.devices[] | "", "[[device]]", "name = \(.name | tojson)", "address = \(.address | tojson)",
                  "eoj = \(.eoj | tojson)", (if .poll != null then "poll = \(.poll)" else empty end)),
  "",
  "[mqtt]",
  "url = \((if $b.ssl == true then "mqtts://" else "mqtt://" end) +
           (if ($b.username // "") != "" then ($b.username | @uri) + "@" else "" end) +
           $b.host + (if $b.port != null then ":\($b.port)" else "" end) | tojson)",
  (if ($b.username // "") != "" and ($b.password // "") != "" then "password_file = \($password_file | tojson)" else empty end),
  "base = \($o.mqtt_base | tojson)",
  "ha_prefix = \($o.ha_prefix | tojson)",
  "ha = \($o.ha_discovery)",
  "remove_after = \($o.remove_after)",
  (if ($o.metrics // "") != "" then "", "[metrics]", "listen = \($o.metrics | tojson)" else empty end),
  (if $web != "" then "", "[web]", "listen = \($web | tojson)", "read_only = true" else empty end)
' "$options" >"$dir/tavrisk.conf"

echo "$me: $(jq '.devices | length' "$options") device(s) configured, broker $(jq -r '.data.host' <<<"$mqtt")"
exec "$program" -D --config="$dir/tavrisk.conf"
