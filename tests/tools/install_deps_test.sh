#!/usr/bin/env bash
# tools/install-deps.sh decides from its probes and the user id alone: with
# both overridden, what it installs, lists or refuses is checked exactly. A
# stand-in apt-get records what would have been installed; nothing is.
#
#   tests/tools/install_deps_test.sh SOURCE_DIR
set -uo pipefail

script=$1/tools/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$APT_LOG"
STUB
chmod +x "$work/bin/apt-get"
export APT_LOG=$work/apt.log

failures=0
fail() {
    echo "FAIL [$case_name]: $*"
    failures=$((failures + 1))
}

# run UID MISSING ARGS...: the script with both probes overridden; sets out,
# err, status and apt (what the stand-in apt-get was asked).
run() {
    local uid=$1 missing=$2
    shift 2
    : >"$APT_LOG"
    PATH=$work/bin:$PATH TAVRISK_DEPS_UID=$uid TAVRISK_DEPS_MISSING=$missing \
        "$script" "$@" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    apt=$(cat "$APT_LOG")
}

expect() { # WHAT ACTUAL EXPECTED
    if [ "$2" != "$3" ]; then
        fail "$1: got"$'\n'"$2"$'\n'"expected"$'\n'"$3"
    fi
}

# root: a dry run lists exactly the missing packages of the need and changes nothing.
case_name="root, dry run"
run 0 "ninja-build libgtest-dev libtomlplusplus-dev nlohmann-json3-dev" --dry-run demo
expect status "$status" 0
expect out "$out" "install-deps: missing ninja-build
install-deps: missing nlohmann-json3-dev
install-deps: missing libtomlplusplus-dev
install-deps: would run: apt-get update && apt-get install -y ninja-build nlohmann-json3-dev libtomlplusplus-dev"
expect err "$err" ""
expect apt "$apt" ""

case_name="root, dry run of the test needs"
run 0 "ccache cmake libgtest-dev libclang-rt-14-dev npm libtomlplusplus-dev" --dry-run test
expect status "$status" 0
expect out "$out" "install-deps: missing cmake
install-deps: missing libtomlplusplus-dev
install-deps: missing libgtest-dev
install-deps: missing libclang-rt-14-dev
install-deps: missing npm
install-deps: missing ccache
install-deps: would run: apt-get update && apt-get install -y cmake libtomlplusplus-dev libgtest-dev libclang-rt-14-dev npm ccache"
expect apt "$apt" ""

case_name="root, dry run of the bridge's packages"
run 0 "prometheus libmicrohttpd-dev mosquitto-clients libmosquitto-dev mosquitto" --dry-run test
expect status "$status" 0
expect out "$out" "install-deps: missing libmosquitto-dev
install-deps: missing libmicrohttpd-dev
install-deps: missing mosquitto
install-deps: missing mosquitto-clients
install-deps: missing prometheus
install-deps: would run: apt-get update && apt-get install -y libmosquitto-dev libmicrohttpd-dev mosquitto mosquitto-clients prometheus"

case_name="root, the demo needs the libraries but not the broker"
run 0 "mosquitto libmosquitto-dev" --dry-run demo
expect out "$out" "install-deps: missing libmosquitto-dev
install-deps: would run: apt-get update && apt-get install -y libmosquitto-dev"

case_name="root, the package tools are their own need, not the test's"
run 0 "debhelper mmdebstrap podman libgtest-dev" --dry-run package
expect out "$out" "install-deps: missing debhelper
install-deps: missing mmdebstrap
install-deps: missing podman
install-deps: would run: apt-get update && apt-get install -y debhelper mmdebstrap podman"
run 0 "debhelper mmdebstrap podman" --dry-run test
expect out "$out" "install-deps: nothing missing"

# root: the real run names each package and installs exactly those.
case_name="root, install"
run 0 "g++ iproute2" demo test
expect status "$status" 0
expect out "$out" "install-deps: installing g++
install-deps: installing iproute2"
expect apt "$apt" "-q update
install -y -q g++ iproute2"

case_name="root, nothing missing"
run 0 "libbenchmark-dev" demo
expect status "$status" 0
expect out "$out$err" ""
expect apt "$apt" ""

# A plain user: one line per missing package with its command, status 1,
# nothing installed; the same in a dry run.
for dry in "" --dry-run; do
    case_name="plain user ${dry:-install}"
    run 1000 "make nodejs nlohmann-json3-dev" $dry test
    expect status "$status" 1
    expect out "$out" ""
    expect apt "$apt" ""
    mapfile -t lines <<<"$err"
    want=(make nlohmann-json3-dev nodejs)
    expect "line count" "${#lines[@]}" "${#want[@]}"
    for i in "${!want[@]}"; do
        printf '%s\n' "${lines[$i]:-}" |
            grep -qx "install-deps: missing ${want[$i]}: \(sudo \)\?apt-get install ${want[$i]}" ||
            fail "line $i: ${lines[$i]:-}"
    done
done

case_name="plain user, nothing missing"
run 1000 "" demo test
expect status "$status" 0
expect out "$out$err" ""

case_name="unknown need"
run 0 "" demo lint
expect status "$status" 2

# The interoperability tests' npm peer: installed by a stand-in npm in the
# folder given, only for test and only while it is missing.
cat >"$work/bin/npm" <<'STUB'
#!/bin/sh
echo "$(basename "$PWD") $*" >>"$APT_LOG"
STUB
chmod +x "$work/bin/npm"
mkdir "$work/interop"
export TAVRISK_DEPS_INTEROP=$work/interop
case_name="npm peer missing"
run 1000 "" test
expect status "$status" 0
expect apt "$apt" "interop ci --ignore-scripts --no-audit --no-fund"
case_name="npm peer, demo only"
run 1000 "" demo
expect apt "$apt" ""
case_name="npm peer present"
mkdir -p "$work/interop/node_modules/echonet-lite" && echo '{}' >"$work/interop/node_modules/echonet-lite/package.json"
run 0 "" test
expect status "$status" 0
expect apt "$apt" ""
unset TAVRISK_DEPS_INTEROP

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "install-deps: every case passed"
