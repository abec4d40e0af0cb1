#!/usr/bin/env bash
# The Debian package in a scratch Debian bookworm made by mmdebstrap: installed
# with dpkg alone (no recommended library), upgraded over itself, removed and
# purged, then installed again with apt, which brings the recommended libraries.
# Each step checks what the package owes: the programs, the unit enabled but
# skipped while the configuration sets nothing, the conffile kept as edited, a
# clear word when a feature's library is missing, and nothing left after purge.
# Every run of the service is in a network namespace of its own with only
# loopback, so nothing reaches a real network.
#
#   tests/tools/package_test.sh DEB          (as root; make test-package)
#
# Skipped, with the reason, without root or when the Debian archive is unreachable.
set -uo pipefail

deb=${1:?"usage: $0 DEB"}
[ -f "$deb" ] || { echo "FAIL: $deb is missing (make deb builds it)"; exit 1; }
if [ "$(id -u)" != 0 ]; then
    echo "package test: skipped, it needs root (chroot, unshare)"
    exit 0
fi
mirror=${TAVRISK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

failures=0
fail() {
    echo "FAIL [$step]: $*"
    failures=$((failures + 1))
}
in_root() { chroot "$root" "$@"; }
# The service as the unit would start it, in a network namespace with loopback alone.
service_says() { unshare --net chroot "$root" /usr/bin/tavrisk -D "$@" 2>&1 </dev/null | tail -n 5; }
# What the root holds, less dpkg's and apt's own records and logs.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache -o \
        -path ./var/lib/apt -o -path ./tmp -o -path ./run -o -path ./proc -o -path ./dev \) -prune -o -print) | sort
}

step=debootstrap
if ! mmdebstrap --quiet --variant=minbase --include=init-system-helpers bookworm "$root" "$mirror" >"$root.log" 2>&1; then
    if grep -qiE 'could not resolve|failed to fetch|unable to connect|temporary failure' "$root.log"; then
        echo "package test: skipped, the Debian archive ($mirror) is unreachable: $(grep -m1 -iE 'resolve|fetch|connect' "$root.log")"
        rm -f "$root.log"
        exit 0
    fi
    cat "$root.log"
    rm -f "$root.log"
    echo "FAIL: mmdebstrap could not make the scratch root"
    exit 1
fi
rm -f "$root.log"
mkdir -p "$root/var/lib/private"
before=$(snapshot)
cp "$deb" "$root/tmp/tavrisk.deb"

step="install with dpkg"
in_root dpkg -i /tmp/tavrisk.deb >/dev/null || fail "dpkg -i failed"
for path in /usr/bin/tavrisk /usr/bin/tavrisk-sim /usr/share/man/man1/tavrisk.1.gz /usr/share/man/man1/tavrisk-sim.1.gz \
    /lib/systemd/system/tavrisk.service /etc/tavrisk/tavrisk.conf /usr/share/tavrisk/web/index.html; do
    [ -e "$root$path" ] || fail "$path is missing"
done
# Debian compresses a document past 4 kB, as the example has grown.
[ -e "$root/usr/share/doc/tavrisk/tavrisk.conf.example" ] || [ -e "$root/usr/share/doc/tavrisk/tavrisk.conf.example.gz" ] ||
    fail "/usr/share/doc/tavrisk/tavrisk.conf.example is missing"
in_root dpkg-query -W -f='${Conffiles}\n' tavrisk | grep -q '^ /etc/tavrisk/tavrisk.conf ' ||
    fail "/etc/tavrisk/tavrisk.conf is not a conffile"
in_root tavrisk --version | grep -qx 'tavrisk 0*[0-9.]*' || fail "tavrisk --version: $(in_root tavrisk --version 2>&1)"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tavrisk.service" ] || fail "the unit is not enabled"
# The unit's own condition, run as systemd would: a fresh configuration sets nothing.
condition=$(sed -n 's/^ExecCondition=//p' "$root/lib/systemd/system/tavrisk.service")
[ -n "$condition" ] || fail "the unit has no ExecCondition"
# shellcheck disable=SC2086 # the unit's words, split as systemd splits them (no quotes in it)
in_root $condition && fail "the packaged configuration would start the service"
grep -qE '^\[\[device\]\]' "$root/etc/tavrisk/tavrisk.conf" && fail "the packaged configuration names a device"
said=$(service_says --mqtt=mqtt://127.0.0.1)
grep -q "needs libmosquitto (Debian's libmosquitto1)" <<<"$said" || fail "no word on the missing libmosquitto: $said"
said=$(service_says --metrics=9610)
grep -q "needs libmicrohttpd (Debian's libmicrohttpd12)" <<<"$said" || fail "no word on the missing libmicrohttpd: $said"

step="upgrade over itself"
printf 'poll = 30\n' >>"$root/etc/tavrisk/tavrisk.conf"
edited=$(md5sum <"$root/etc/tavrisk/tavrisk.conf")
in_root dpkg -i /tmp/tavrisk.deb >/dev/null </dev/null || fail "dpkg -i over the installed package failed"
[ "$(md5sum <"$root/etc/tavrisk/tavrisk.conf")" = "$edited" ] || fail "the edited configuration was replaced"
# shellcheck disable=SC2086
in_root $condition || fail "a configuration that sets poll would not start the service"

step=remove
in_root dpkg -r tavrisk >/dev/null || fail "dpkg -r failed"
[ ! -e "$root/usr/bin/tavrisk" ] || fail "/usr/bin/tavrisk is still there"
[ -f "$root/etc/tavrisk/tavrisk.conf" ] || fail "remove took the configuration (only purge may)"

step=purge
# What the service leaves when it has run: systemd's state directory of a dynamic user.
mkdir -p "$root/var/lib/private/tavrisk"
: >"$root/var/lib/private/tavrisk/history.db"
ln -s private/tavrisk "$root/var/lib/tavrisk"
in_root dpkg -P tavrisk >/dev/null || fail "dpkg -P failed"
left=$(diff <(printf '%s\n' "$before") <(snapshot) | sed -n 's/^> //p')
[ -z "$left" ] || fail "purge left behind:"$'\n'"$left"

step="install with apt"
if in_root apt-get -q update >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q /tmp/tavrisk.deb >/dev/null 2>&1; then
    for library in libmosquitto1 libmicrohttpd12 libsqlite3-0 libjs-chart.js; do
        in_root dpkg -s "$library" >/dev/null 2>&1 || fail "apt did not bring the recommended $library"
    done
    said=$(service_says --mqtt=mqtt://127.0.0.1)
    grep -q "needs libmosquitto" <<<"$said" && fail "libmosquitto is there but not found: $said"
else
    fail "apt-get install ./tavrisk.deb failed"
fi

if [ "$failures" -ne 0 ]; then
    echo "package test: $failures failure(s)"
    exit 1
fi
echo "package test: installed, upgraded, removed, purged and installed with apt: every check passed"
