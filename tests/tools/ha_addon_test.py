#!/usr/bin/env python3
"""The Home Assistant add-on: config.yaml against the keys and option types that
Home Assistant's add-on documentation gives, and run.sh turning options into the
service's configuration file, or naming the option that is wrong.

    tests/tools/ha_addon_test.py SOURCE_DIR BUILD_DIR

run.sh gets the supervisor's broker from a file (SUPERVISOR_URL=file://...) and
runs a stand-in program that keeps the file it was given; the real tavrisk then
loads that file, in a network namespace with loopback alone, when run as root.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import tomllib

import yaml

source_dir, build_dir = sys.argv[1], sys.argv[2]
addon = os.path.join(source_dir, "ha-addon")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


# The documentation's required keys and their types, and the architectures it lists.
REQUIRED = {"name": str, "version": str, "slug": str, "description": str, "arch": list}
ARCHES = {"armhf", "armv7", "aarch64", "amd64", "i386"}
# The option types a schema may use; a trailing ? makes one optional.
TYPE = re.compile(r"^(str(\(\d*,\d*\))?|bool|int(\(-?\d*,-?\d*\))?|float(\(-?[\d.]*,-?[\d.]*\))?|email|url|"
                  r"password|port|match\(.+\)|list\([^|()]+(\|[^|()]+)*\)|device(\(.+\))?)\??$")

with open(os.path.join(addon, "config.yaml"), encoding="utf-8") as f:
    config = yaml.safe_load(f)
for key, kind in REQUIRED.items():
    check(isinstance(config.get(key), kind), f"config.yaml: {key} missing or not a {kind.__name__}")
check(set(config.get("arch", [])) <= ARCHES and config.get("arch"), f"config.yaml: arch {config.get('arch')}")
check(re.fullmatch(r"[a-z0-9_]+", config.get("slug", "")), "config.yaml: slug is not URI friendly")
with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
    version = re.search(r"project\(tavrisk VERSION ([0-9.]+)", f.read()).group(1)
check(config.get("version") == version, f"config.yaml: version {config.get('version')} is not the project's {version}")
check(config.get("host_network") is True, "config.yaml: host_network must be true (multicast)")
check("mqtt:need" in config.get("services", []), "config.yaml: services lacks mqtt:need")
check(config.get("ingress") is True and isinstance(config.get("ingress_port"), int), "config.yaml: ingress")


def schema_types(schema, path=""):
    """Every leaf of the schema as (path, type); lists and dictionaries two deep at most."""
    if isinstance(schema, dict):
        for key, value in schema.items():
            yield from schema_types(value, f"{path}.{key}" if path else key)
    elif isinstance(schema, list):
        check(len(schema) == 1, f"schema {path}: a list holds one element type")
        yield from schema_types(schema[0], path + "[]")
    else:
        yield path, schema


def valid(value, kind):
    """The value against one documented type, as the supervisor checks it."""
    if kind.endswith("?") and value is None:
        return True
    kind = kind.rstrip("?")
    if kind == "bool":
        return isinstance(value, bool)
    if m := re.fullmatch(r"int(?:\((-?\d*),(-?\d*)\))?", kind):
        return (isinstance(value, int) and not isinstance(value, bool) and (not m.group(1) or value >= int(m.group(1)))
                and (not m.group(2) or value <= int(m.group(2))))
    if m := re.fullmatch(r"match\((.+)\)", kind):
        return isinstance(value, str) and re.fullmatch(m.group(1), value) is not None
    return isinstance(value, str)


options, schema = config.get("options", {}), config.get("schema", {})
check(set(options) == set(schema), f"options and schema differ: {set(options) ^ set(schema)}")
for path, kind in schema_types(schema):
    check(isinstance(kind, str) and TYPE.match(kind), f"schema {path}: {kind!r} is not a documented type")
with open(os.path.join(addon, "translations", "en.yaml"), encoding="utf-8") as f:
    shown = yaml.safe_load(f).get("configuration", {})
check(set(shown) == set(options), f"translations/en.yaml and the options differ: {set(shown) ^ set(options)}")
check(all(isinstance(shown[key], dict) and shown[key].get("name") for key in set(shown) & set(options)),
      "translations/en.yaml: every option needs a name")
for key, value in options.items():
    kind = schema.get(key)
    if isinstance(kind, str):
        check(valid(value, kind), f"option {key}: its default {value!r} fails its own schema {kind}")
    else:
        check(isinstance(value, list) and value == [], f"option {key}: a list's default is empty")

with tempfile.TemporaryDirectory() as tmp:
    supervisor = os.path.join(tmp, "supervisor")
    os.makedirs(os.path.join(supervisor, "services"))
    broker = {"data": {"host": "127.0.0.1", "port": 1883, "ssl": False,
                       "username": "addons", "password": "s3cret pass", "protocol": "3.1.1"}}
    with open(os.path.join(supervisor, "services", "mqtt"), "w", encoding="utf-8") as f:
        json.dump(broker, f)
    # The stand-in keeps the file the service would read and the arguments it got.
    stand_in = os.path.join(tmp, "tavrisk")
    with open(stand_in, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n[ \"$1\" = --help ] && cat \"$STAND_IN_USAGE\" && exit 0\n"
                f"printf '%s\\n' \"$@\" >{tmp}/args\ncp \"${{2#--config=}}\" {tmp}/kept.conf\n")
    os.chmod(stand_in, 0o755)

    def run(opts, usage="--config=[file]  The service's configuration (TOML).\n"):
        with open(os.path.join(tmp, "usage"), "w", encoding="utf-8") as f:
            f.write(usage)
        path = os.path.join(tmp, "options.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(opts, f)
        env = dict(os.environ, TAVRISK_OPTIONS=path, TAVRISK_ADDON_DIR=os.path.join(tmp, "addon"),
                   SUPERVISOR_URL="file://" + supervisor, SUPERVISOR_TOKEN="token", TAVRISK_PROGRAM=stand_in,
                   STAND_IN_USAGE=os.path.join(tmp, "usage"))
        return subprocess.run([os.path.join(addon, "run.sh")], env=env, capture_output=True, text=True)

    # The defaults with two devices and an interface: the file holds exactly these keys.
    opts = dict(options, poll=30, interfaces=["192.168.1.2"], metrics="9610",
                devices=[{"name": "battery", "address": "192.168.1.20", "eoj": "0x027D01", "poll": 10},
                         {"name": "meter", "address": "192.168.1.21", "eoj": "0x028801"}])
    result = run(opts)
    check(result.returncode == 0, f"run.sh with valid options: {result.stderr}")
    if result.returncode == 0:
        with open(os.path.join(tmp, "kept.conf"), "rb") as f:
            written = tomllib.load(f)
        password_file = os.path.join(tmp, "addon", "mqtt.password")
        expected = {
            "poll": 30, "log_changes": False, "interfaces": ["192.168.1.2"],
            "device": [{"name": "battery", "address": "192.168.1.20", "eoj": "0x027D01", "poll": 10},
                       {"name": "meter", "address": "192.168.1.21", "eoj": "0x028801"}],
            "mqtt": {"url": "mqtt://addons@127.0.0.1:1883", "password_file": password_file,
                     "base": "tavrisk", "ha_prefix": "homeassistant", "ha": True, "remove_after": 86400},
            "metrics": {"listen": "9610"},
        }
        check(written == expected, f"the configuration written:\n{written}\nexpected:\n{expected}")
        with open(password_file, encoding="utf-8") as f:
            check(f.read() == "s3cret pass", "the password file does not hold the broker's password alone")
        check(os.stat(password_file).st_mode & 0o077 == 0, "the password file is readable by others")
        check("s3cret" not in result.stdout + result.stderr, "run.sh printed the password")
        # The real service loads the file (the broker is unreachable there: it says so and keeps trying).
        program = os.path.join(build_dir, "tavrisk")
        if os.geteuid() == 0 and os.path.exists(program):
            shown = subprocess.run(
                ["timeout", "2", "unshare", "--net", "sh", "-c",
                 "ip link set lo up && ip addr add 192.168.1.2/32 dev lo && ip route add 224.0.0.0/4 dev lo && exec \"$0\" -D --config=\"$1\" --control=\"$2\"",
                 program, os.path.join(tmp, "kept.conf"), os.path.join(tmp, "ctl.sock")],
                capture_output=True, text=True)
            check("mqtt_unreachable broker=127.0.0.1:1883" in shown.stderr,
                  f"tavrisk did not take the written file: {shown.stderr[-400:]}")

    # A service with a page: it is offered to ingress on the supervisor's side only.
    # A long usage, the option early in it: found however the search stops reading.
    usage = "--web=[address]  The page.\n" + "\n".join(f"--option{i}=[x]  Something." for i in range(8000))
    result = run(options, usage)
    with open(os.path.join(tmp, "kept.conf"), "rb") as f:
        check(result.returncode == 0 and tomllib.load(f).get("web") == {"listen": "172.30.32.1:8099", "read_only": True},
              f"no [web] for a service with a page: {result.stderr}")

    # Options that do not validate: the log names each one, and nothing starts.
    cases = [
        ({"poll": 0}, ["option poll: must be whole seconds from 1 to 86400"]),
        ({"devices": [{"name": "ok", "address": "192.168.1.20", "eoj": "0x027D01"},
                      {"name": "bad name", "address": "192.168.1.300", "eoj": "027D01"}]},
         ["option devices[1].name:", "option devices[1].address:", "option devices[1].eoj:"]),
        ({"interfaces": ["eth0"]}, ["option interfaces[0]: must be an IPv4 address"]),
        ({"mqtt_base": "a/+/b"}, ["option mqtt_base:"]),
        ({"ha_discovery": "yes"}, ["option ha_discovery: must be true or false"]),
        ({"remove_after": None}, ["option remove_after:"]),
    ]
    for change, said in cases:
        if os.path.exists(os.path.join(tmp, "args")):
            os.remove(os.path.join(tmp, "args"))
        result = run(dict(options, **change))
        check(result.returncode == 1, f"{change}: run.sh exited {result.returncode}")
        lines = result.stderr.splitlines()
        for words in said:
            check(any(line.startswith("tavrisk add-on: " + words) for line in lines), f"{change}: no {words!r} in {lines}")
        check(len(lines) == len(said), f"{change}: more than the wrong options: {lines}")
        check(not os.path.exists(os.path.join(tmp, "args")), f"{change}: the service was started")

    # No broker from the supervisor: said, not a silent exit.
    os.remove(os.path.join(supervisor, "services", "mqtt"))
    result = run(options)
    check(result.returncode == 1 and "Mosquitto broker add-on" in result.stderr, f"no broker: {result.stderr}")

for failure in failures:
    print("FAIL:", failure)
print(f"ha-addon: {'every check passed' if not failures else f'{len(failures)} failure(s)'}")
sys.exit(1 if failures else 0)
