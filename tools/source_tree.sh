#!/usr/bin/env bash
# Copies the source tree into DEST: the files git tracks plus those it would
# track (untracked, not ignored), so no build directory or node_modules goes
# in; outside a git checkout, the tree less its build directories.
#
#   tools/source_tree.sh DEST
set -euo pipefail

dest=${1:?"usage: $0 DEST"}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dest"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # A tracked file deleted in the work tree is left out rather than failing the copy.
    (cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 -r stat --printf='%n\0' 2>/dev/null |
        tar --null -T - -cf -) | tar -xf - -C "$dest"
else
    tar -C "$source_dir" --exclude='./build*' --exclude=node_modules -cf - . | tar -xf - -C "$dest"
fi
