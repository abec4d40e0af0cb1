#!/usr/bin/env bash
# make install into a fresh DESTDIR puts stripped programs and the manual pages
# there; make uninstall leaves the tree empty again. Uses the build directory
# the test runs from, so nothing is configured a second time.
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
    rm -rf "$tmp" "$tmp.log" "$saved"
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

make_in_source install DESTDIR="$tmp" PREFIX=/usr/local
for program in tavrisk tavrisk-sim; do
    path=$tmp/usr/local/bin/$program
    if [ ! -x "$path" ]; then
        fail "$path is missing"
        continue
    fi
    sections=$(readelf -SW "$path" | grep -oE '\.symtab|\.debug_[a-z_]+' | sort -u | tr '\n' ' ')
    [ -z "$sections" ] || fail "$program is not stripped: $sections"
done
for page in tavrisk.1 tavrisk-sim.1; do
    [ -f "$tmp/usr/local/share/man/man1/$page" ] || fail "manual page $page is missing"
done

make_in_source uninstall DESTDIR="$tmp"
left=$(find "$tmp" -mindepth 1)
[ -z "$left" ] || fail "uninstall left:"$'\n'"$left"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "install: stripped programs and manual pages installed, all removed again"
