#!/usr/bin/env bash
# make install into a fresh DESTDIR puts stripped programs, the manual pages,
# the systemd unit and the example configuration there; make uninstall leaves
# the tree empty again. Uses the build directory the test runs from, so nothing
# is configured a second time. The prefix is not the build's configured one
# (/usr/local), so that the unit is seen to name the program where it was put.
#
#   tests/tools/install_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

source_dir=$1
build=$2
tmp=$(mktemp -d)
# The records of a real make install from this build directory are put back afterwards.
saved=$(mktemp -d)
records="install_manifest.txt install_dirs.txt install_destdir.txt"
for record in $records; do
    [ ! -f "$build/$record" ] || mv "$build/$record" "$saved/"
done
restore() {
    for record in $records; do
        rm -f "$build/$record"
        [ ! -f "$saved/$record" ] || mv "$saved/$record" "$build/"
    done
    rm -rf "$tmp" "$tmp.log" "$tmp.verify" "$saved"
}
trap restore EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# DEPS=true: the build is there, so nothing can be missing; a test never installs packages.
make_in_source() {
    make --no-print-directory -C "$source_dir" BUILD="$build" DEPS=true "$@" >"$tmp.log" 2>&1 ||
        { cat "$tmp.log"; fail "make $*"; }
}

make_in_source install DESTDIR="$tmp" PREFIX=/usr
for program in tavrisk tavrisk-sim; do
    path=$tmp/usr/bin/$program
    if [ ! -x "$path" ]; then
        fail "$path is missing"
        continue
    fi
    sections=$(readelf -SW "$path" | grep -oE '\.symtab|\.debug_[a-z_]+' | sort -u | tr '\n' ' ')
    [ -z "$sections" ] || fail "$program is not stripped: $sections"
done
for page in tavrisk.1 tavrisk-sim.1; do
    [ -f "$tmp/usr/share/man/man1/$page" ] || fail "manual page $page is missing"
done

# The unit as shipped, running the installed program; the example as shipped; nothing in /etc.
unit=$tmp/usr/lib/systemd/system/tavrisk.service
sed 's|@BINDIR@|/usr/bin|' "$source_dir/dist/tavrisk.service" | cmp -s - "$unit" ||
    fail "$unit is not dist/tavrisk.service with ExecStart=/usr/bin/tavrisk"
cmp -s "$source_dir/dist/tavrisk.conf.example" "$tmp/usr/share/doc/tavrisk/tavrisk.conf.example" ||
    fail "the example configuration is not installed as share/doc/tavrisk/tavrisk.conf.example"
[ ! -e "$tmp/etc" ] || fail "install wrote into /etc"

# systemd's own check of the unit: every key known, every value valid, the program there
# and its manual page found (where man is there to look). It needs the programs at the
# unit's paths, so a copy of the unit runs them from the DESTDIR tree. Any word from it fails.
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$tmp.verify"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/usr/bin/|" "$unit" >"$tmp.verify/tavrisk.service"
    man=yes
    command -v man >/dev/null 2>&1 || man=no
    verify=$(MANPATH=$tmp/usr/share/man systemd-analyze verify --man=$man "$tmp.verify/tavrisk.service" 2>&1) ||
        fail "systemd-analyze verify failed"
    [ -z "$verify" ] || fail "systemd-analyze verify:"$'\n'"$verify"
else
    echo "install: systemd-analyze not found: the unit is not verified"
fi

make_in_source uninstall DESTDIR="$tmp"
left=$(find "$tmp" -mindepth 1)
[ -z "$left" ] || fail "uninstall left:"$'\n'"$left"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "install: stripped programs, manual pages, the unit and the example installed, all removed again"
