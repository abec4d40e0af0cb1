#!/usr/bin/env bash
# The manual pages render without a groff warning, and every option is a
# paragraph of its own: each option a font macro names in OPTIONS, and each
# option the program's --help lists, is the tag of a rendered paragraph.
#
#   tests/tools/man_pages_test.sh SOURCE_DIR TAVRISK TAVRISK_SIM
# Exit 77 (skipped) without groff.
set -uo pipefail

if ! command -v groff >/dev/null 2>&1; then
    echo "groff is missing (Debian: groff-base): skipped"
    exit 77
fi

failures=0
fail() {
    echo "FAIL [$page]: $*"
    failures=$((failures + 1))
}

# Options as whole words: --name or -x, without what follows = or [.
options_in() { grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z_-]*' | sed 's/^[ ,]//' | sort -u; }

check() { # PAGE PROGRAM
    page=$1
    local warnings rendered tags
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns:"$'\n'"$warnings"

    # A paragraph's tag starts at the section indent (7 columns) with a dash.
    rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null |
        awk '/^[A-Z]/ { inside = ($0 == "OPTIONS") } inside')
    tags=$(printf '%s\n' "$rendered" | grep -E '^       -' | sed -E 's/^ +//; s/ {2,}.*//')
    [ -n "$tags" ] || fail "no option paragraphs rendered"

    local named option tagged
    tagged=$(printf '%s\n' "$tags" | options_in)
    named=$(awk '/^\.SH/ { inside = ($2 == "OPTIONS") } inside && /^\.B[IR]? +\\-/ { print $2 }' "$page" |
        sed 's/\\//g' | options_in)
    for option in $named $("$2" --help | grep -E '^-' | sed -E 's/  .*//; s/\[[^]]*\]//g' | options_in); do
        grep -qxF -- "$option" <<<"$tagged" ||
            fail "$option is not the tag of a paragraph of its own"
    done
}

check "$1/man/tavrisk.1" "$2"
check "$1/man/tavrisk-sim.1" "$3"
if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "manual pages: no warnings, one paragraph per option"
