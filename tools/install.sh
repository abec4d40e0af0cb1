#!/usr/bin/env bash
# make install and make uninstall: CMake's install rule with stripped programs,
# and its exact reversal.
#
#   tools/install.sh install BUILD PREFIX     (DESTDIR from the environment)
#   tools/install.sh uninstall BUILD          (with the DESTDIR of the install)
#
# CMake lists every file it installed in BUILD/install_manifest.txt, without
# DESTDIR. Beside it the install keeps the DESTDIR it used
# (install_destdir.txt) and the directories it had to create
# (install_dirs.txt), found by a first install into a scratch tree. Uninstall
# removes the files of the manifest, then those directories once empty, and
# leaves every directory that was there before alone.
set -euo pipefail

me=${0##*/}
action=${1:-}
build=${2:-}
destdir=${DESTDIR:-}
destdir=${destdir%/}

case $action in
install)
    prefix=${3:?"usage: $0 install BUILD PREFIX"}
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --strip >/dev/null
    # A second install into the same tree keeps what the first created.
    dirs=$build/install_dirs.txt
    if [ "$(cat "$build/install_destdir.txt" 2>/dev/null || true)" != "$destdir" ]; then
        rm -f -- "$dirs"
    fi
    {
        [ ! -f "$dirs" ] || cat "$dirs"
        (cd "$stage" && find . -mindepth 1 -type d) | sed 's|^\.||' | while IFS= read -r dir; do
            [ -d "$destdir$dir" ] || printf '%s\n' "$destdir$dir"
        done
    } | sort -u >"$dirs.new"
    mv "$dirs.new" "$dirs"
    DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" --strip
    printf '%s\n' "$destdir" >"$build/install_destdir.txt"
    ;;
uninstall)
    manifest=$build/install_manifest.txt
    if [ ! -f "$manifest" ]; then
        echo "$me: nothing to uninstall: $manifest is missing (make install writes it)" >&2
        exit 1
    fi
    installed_destdir=$(cat "$build/install_destdir.txt" 2>/dev/null || true)
    if [ "$destdir" != "$installed_destdir" ]; then
        echo "$me: the last install from $build went to DESTDIR=$installed_destdir, not DESTDIR=$destdir" >&2
        exit 1
    fi
    # CMake ends the manifest without a newline.
    while IFS= read -r file || [ -n "$file" ]; do
        echo "-- Removing: $destdir$file"
        rm -f -- "$destdir$file"
    done <"$manifest"
    if [ -f "$build/install_dirs.txt" ]; then
        # Deepest first, so that a parent is empty when its turn comes.
        sort -r "$build/install_dirs.txt" | while IFS= read -r dir; do
            rmdir -- "$dir" 2>/dev/null || true
        done
    fi
    rm -f -- "$manifest" "$build/install_dirs.txt" "$build/install_destdir.txt"
    ;;
*)
    echo "usage: $0 install BUILD PREFIX | uninstall BUILD" >&2
    exit 2
    ;;
esac
