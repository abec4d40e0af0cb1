#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its committed corpus (which
# also holds the inputs of faults found before, replayed first). Any crash,
# leak, time-out or sanitizer report fails the run.
#   tools/fuzz_smoke.sh BUILD_DIR [SECONDS_PER_TARGET] [PARALLEL]
set -uo pipefail
build=${1:?usage: fuzz_smoke.sh BUILD_DIR [SECONDS] [PARALLEL]}
seconds=${2:-20}
parallel=${3:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
    local target=$1
    mkdir -p "$work/$target"
    # New inputs go to the scratch directory, never into the committed corpus.
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/fuzz/$target-crash-" -print_final_stats=1 \
        "$work/$target" "$root/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
        echo "fuzz $target: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$') runs in ${seconds}s)"
        return 0
    fi
    echo "fuzz $target: FAILED"
    tail -n 60 "$work/$target.log"
    ls "$build/fuzz/$target"-crash-* 2>/dev/null
    return 1
}
export -f run_one
export build seconds root work

targets=$(sed -n '/^set(TAVRISK_FUZZ_TARGETS/,/)/p' "$root/fuzz/CMakeLists.txt" | grep -o '[a-z_]*_fuzz')
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one {}'
