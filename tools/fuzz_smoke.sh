#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its committed corpus (which
# also holds the inputs of faults found before, replayed whole first: the
# time limit only ends the fuzzing after it). Any crash, leak, time-out or
# sanitizer report fails the run.
#   tools/fuzz_smoke.sh BUILD_DIR [SECONDS_PER_TARGET] [PARALLEL]
# Without SECONDS_PER_TARGET (or with it empty) each target gets its share of
# FUZZ_BUDGET seconds (45 unless set) of the whole run, at PARALLEL targets at
# once (nproc unless given), and never less than 5 s nor more than 20 s.
set -uo pipefail
build=${1:?usage: fuzz_smoke.sh BUILD_DIR [SECONDS] [PARALLEL]}
seconds=${2:-}
parallel=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=$(sed -n '/^set(TAVRISK_FUZZ_TARGETS/,/)/p' "$root/fuzz/CMakeLists.txt" | grep -o '[a-z_0-9]*_fuzz')
count=$(printf '%s\n' $targets | grep -c .)
if [ "$count" = 0 ]; then
    echo "fuzz smoke: no target listed in fuzz/CMakeLists.txt" >&2
    exit 1
fi
if [ -z "$seconds" ]; then
    budget=${FUZZ_BUDGET:-45}
    seconds=$(( budget * parallel / count ))
    [ "$seconds" -ge 5 ] || seconds=5
    [ "$seconds" -le 20 ] || seconds=20
fi
# An input that runs longer than this (in seconds of the clock, as libFuzzer counts) is
# a hang; make test, which runs the smoke niced beside the sanitizer tests, gives more.
timeout=${FUZZ_TIMEOUT:-10}
echo "fuzz smoke: $count targets, ${seconds} s each after its corpus, $parallel at once"

run_one() {
    local target=$1
    mkdir -p "$work/$target"
    # New inputs go to the scratch directory, never into the committed corpus.
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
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

printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one {}'
