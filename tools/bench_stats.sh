# shellcheck shell=bash
# Sourced by the benchmark scripts: the few statistics their tables print.
#
#   median          of the numbers on standard input, "-" when there are none
#   ratio A B       A/B to two places, "-" when either is missing

median() {
    { grep -E '^-?[0-9]+(\.[0-9]+)?$' || true; } | sort -g |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'
}
