#!/usr/bin/env bash
# Installs the Debian packages a make target needs and the machine lacks.
#
#   tools/install-deps.sh [--dry-run] NEED...
#
# NEED is demo (what builds the two programs and runs make demo), test
# (everything make test needs) or package (what make deb and make image need,
# and the package and image tests: debhelper, lintian, mmdebstrap, podman,
# buildah). As root it names each missing package and
# installs it with apt-get; with nothing missing it says nothing. Without root
# it prints one line per missing package with the command that installs it and
# exits 1, before any build step can fail on the missing piece. --dry-run
# prints the missing packages and what would be run, and changes nothing (its
# exit status is the one the real run would have without root: 1 when it could
# not install).
#
# With test, once the packages are there, it also installs the npm peer of the
# interoperability tests into tests/interop/node_modules (npm ci, as locked in
# its package-lock.json) when that is missing; --dry-run says it would.
#
# For tests: TAVRISK_DEPS_MISSING="pkg ..." replaces every probe (exactly those
# packages count as missing) and leaves the npm peer alone unless
# TAVRISK_DEPS_INTEROP names the folder to install it in; TAVRISK_DEPS_UID
# replaces the user id.
set -euo pipefail

me=install-deps

usage() {
    echo "usage: $0 [--dry-run] demo|test|package..." >&2
    exit 2
}

# The MQTT bridge, the metrics endpoint and the history build against libmosquitto's,
# libmicrohttpd's and SQLite's headers and open the libraries that come with them.
# The home page draws its charts with Debian's Chart.js, which the service serves.
demo_packages=(cmake ninja-build g++ make iproute2 nlohmann-json3-dev libtomlplusplus-dev libmosquitto-dev
               libmicrohttpd-dev libjs-chart.js libsqlite3-dev)
# The unit and LAN tests, the micro-benchmarks, the fuzz smoke run (clang 14
# and its libFuzzer runtime), the npm peer of the interoperability tests,
# ccache for the second (sanitizer) build, the JSON Schema validator that
# checks every JSON line of the LAN tests, and the bridge's counterparts: the
# mosquitto broker with its clients, and promtool from prometheus; the add-on's test
# reads its config.yaml (python3-yaml) and runs its script (jq, curl); the home
# page's browser tests: headless Chromium driven by Selenium from the system's
# Python, which also holds the API's answers against its OpenAPI document.
test_packages=("${demo_packages[@]}" libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev
               nodejs npm ccache python3-jsonschema mosquitto mosquitto-clients prometheus
               python3-yaml jq curl chromium chromium-driver python3-selenium)

# make deb builds the package from source (its build dependencies are the demo's and
# SQLite's headers) and checks it with lintian; the package test installs it into a
# scratch Debian made by mmdebstrap; make image builds the container with podman
# (buildah runs its entrypoint where podman cannot start containers).
package_packages=("${demo_packages[@]}" libsqlite3-dev dpkg-dev debhelper lintian mmdebstrap podman buildah)

# present PACKAGE: true when the machine has what the package provides. Tools
# are looked up by command, so one installed another way counts too.
present() {
    if [ -n "${TAVRISK_DEPS_MISSING+set}" ]; then
        [[ " $TAVRISK_DEPS_MISSING " != *" $1 "* ]]
        return
    fi
    case $1 in
        cmake | make | g++ | npm | ccache | lintian | mmdebstrap | podman | buildah) command -v "$1" >/dev/null 2>&1 ;;
        dpkg-dev) command -v dpkg-buildpackage >/dev/null 2>&1 ;;
        debhelper) command -v dh >/dev/null 2>&1 ;;
        ninja-build) command -v ninja >/dev/null 2>&1 ;;
        iproute2) command -v ip >/dev/null 2>&1 ;;
        nodejs) command -v node >/dev/null 2>&1 ;;
        clang-14) command -v clang++-14 >/dev/null 2>&1 ;;
        nlohmann-json3-dev) [ -e /usr/include/nlohmann/json.hpp ] ;;
        libtomlplusplus-dev) [ -e /usr/include/toml++/toml.h ] ;;
        libgtest-dev) [ -e /usr/include/gtest/gtest.h ] ;;
        libbenchmark-dev) [ -e /usr/include/benchmark/benchmark.h ] ;;
        python3-jsonschema) python3 -c 'import jsonschema' >/dev/null 2>&1 ;;
        libmosquitto-dev) [ -e /usr/include/mosquitto.h ] ;;
        libmicrohttpd-dev) [ -e /usr/include/microhttpd.h ] ;;
        libsqlite3-dev) [ -e /usr/include/sqlite3.h ] ;;
        mosquitto) [ -x /usr/sbin/mosquitto ] ;;
        mosquitto-clients) command -v mosquitto_sub >/dev/null 2>&1 ;;
        prometheus) command -v promtool >/dev/null 2>&1 ;;
        libjs-chart.js) [ -e /usr/share/javascript/chart.js/chart.min.js ] ;;
        chromium) [ -x /usr/bin/chromium ] ;;
        chromium-driver) [ -x /usr/bin/chromedriver ] ;;
        python3-selenium) /usr/bin/python3 -c 'import selenium' >/dev/null 2>&1 ;;
        python3-yaml) /usr/bin/python3 -c 'import yaml' >/dev/null 2>&1 ;;
        *) dpkg -s "$1" >/dev/null 2>&1 ;;
    esac
}

interop=${TAVRISK_DEPS_INTEROP:-$(cd "$(dirname "$0")/.." && pwd)/tests/interop}
npm_ci=(npm ci --ignore-scripts --no-audit --no-fund)

# The interoperability tests' peer, when make test needs it and it is not there yet.
npm_peer() {
    # Probes replaced for a test: the real folder is never touched.
    if [ -n "${TAVRISK_DEPS_MISSING+set}" ] && [ -z "${TAVRISK_DEPS_INTEROP+set}" ]; then
        return 0
    fi
    if [ "$wants_test" = 0 ] || [ -f "$interop/node_modules/echonet-lite/package.json" ] ||
        ! command -v npm >/dev/null 2>&1; then
        return 0
    fi
    if [ "$dry_run" = 1 ]; then
        echo "$me: would run: (cd tests/interop && ${npm_ci[*]})"
        return 0
    fi
    echo "$me: installing the interoperability tests' npm peer (${npm_ci[*]} in tests/interop)"
    if ! (cd "$interop" && "${npm_ci[@]}"); then
        echo "$me: ${npm_ci[*]} in $interop failed: the interoperability tests need it" >&2
        exit 1
    fi
}

dry_run=0
wants_test=0
wanted=()
for arg in "$@"; do
    case $arg in
        --dry-run) dry_run=1 ;;
        demo) wanted+=("${demo_packages[@]}") ;;
        test) wanted+=("${test_packages[@]}"); wants_test=1 ;;
        package) wanted+=("${package_packages[@]}") ;;
        *) usage ;;
    esac
done
[ ${#wanted[@]} -gt 0 ] || usage

missing=()
for package in "${wanted[@]}"; do
    if [[ " ${missing[*]} " != *" $package "* ]] && ! present "$package"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    if [ "$dry_run" = 1 ]; then
        echo "$me: nothing missing"
    fi
    npm_peer
    exit 0
fi

uid=${TAVRISK_DEPS_UID:-$(id -u)}
if [ "$uid" != 0 ]; then
    sudo=
    if command -v sudo >/dev/null 2>&1; then
        sudo="sudo "
    fi
    for package in "${missing[@]}"; do
        echo "$me: missing $package: ${sudo}apt-get install $package" >&2
    done
    exit 1
fi
if [ "$dry_run" = 1 ]; then
    for package in "${missing[@]}"; do
        echo "$me: missing $package"
    done
    echo "$me: would run: apt-get update && apt-get install -y ${missing[*]}"
    npm_peer
    exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
    for package in "${missing[@]}"; do
        echo "$me: missing $package (Debian's name): install it with this system's package manager" >&2
    done
    exit 1
fi
for package in "${missing[@]}"; do
    echo "$me: installing $package"
done
export DEBIAN_FRONTEND=noninteractive
apt-get -q update
apt-get install -y -q "${missing[@]}"
npm_peer
