#!/usr/bin/env bash
# Two builds of tavrisk measured side by side in one run, on the virtual LANs
# of tools/bench_bridge.sh and tools/bench_lan.sh (root):
#
#   tools/bench_compare.sh --base=DIR --new=DIR [options]
#
#   --base=DIR          the build measured against (tavrisk, tavrisk-sim)
#   --new=DIR           the build measured
#   --tools=DIR         bridge_probe, loadgen and echo_server for both (default: NEW/tools)
#   --sim=PATH          the tavrisk-sim every node runs for both (default: BASE/tavrisk-sim)
#   --rounds=N          alternating rounds of latency, scrape and throughput (default 5)
#   --count=N           announcements timed per round (default 500)
#   --nodes=N           nodes of 4 objects for the latency and the first scrape (default 40)
#   --seconds=S         measured time of one throughput run (default 3)
#   --rss-minutes=M     polling before the memory sample (default 10; decimals allowed)
#   --rss-nodes=N       nodes of 4 objects for the memory run (default 32)
#   --quick             1 round, 2 nodes, 20 announcements, 0.3 s runs, 3 s of polling:
#                       proves it works, the figures mean nothing
#
# Figures, each for both builds:
#   - announcement to MQTT publish, p50 and p99 (medians over the rounds);
#   - the first GET /metrics of the model, which renders every object (median
#     over the rounds, one service started per round);
#   - VmRSS of the service with the bridge and /metrics after M minutes of
#     polling every 10 s (after 50 scrapes), and its CPU time over them; the
#     same of the service alone (no bridge, no /metrics);
#   - answers per second of `tavrisk -D` to a window of 1 and 8 Gets, as a
#     ratio to tools/echo_server measured in the same run (medians over the rounds).
# The four memory runs (two builds, alone and with the bridge) go on together,
# each on a LAN of its own, while the rounds of the other figures run one
# build after the other, the order turned every round. The tools and the
# simulated nodes are the same programs for both, so that only the service
# differs.
#
# Prints one table: figure, base, new, new/base. Exit status: 0, 1 when a
# measurement failed, 2 on a usage error. Never on speed.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
base=
new=
tools=
sim=
rounds=5
count=500
nodes=40
seconds=3
rss_minutes=10
rss_nodes=32
quick=0

usage() {
    sed -n '5,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
# --quick first, so that the options beside it win whatever their order.
for arg in "$@"; do
    if [ "$arg" = --quick ]; then
        quick=1 rounds=1 count=20 nodes=2 seconds=0.3 rss_minutes=0.05 rss_nodes=2
    fi
done
for arg in "$@"; do
    case $arg in
    --quick) ;;
    --base=*) base=${arg#*=} ;;
    --new=*) new=${arg#*=} ;;
    --tools=*) tools=${arg#*=} ;;
    --sim=*) sim=${arg#*=} ;;
    --rounds=*) rounds=${arg#*=} ;;
    --count=*) count=${arg#*=} ;;
    --nodes=*) nodes=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --rss-minutes=*) rss_minutes=${arg#*=} ;;
    --rss-nodes=*) rss_nodes=${arg#*=} ;;
    *) usage ;;
    esac
done
if [ -z "$base" ] || [ -z "$new" ]; then
    usage
fi
for number in "$rounds" "$count" "$nodes" "$rss_nodes"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || usage
done
for number in "$seconds" "$rss_minutes"; do
    [[ $number =~ ^[0-9]*\.?[0-9]+$ ]] || usage
done
rss_seconds=$(awk -v m="$rss_minutes" 'BEGIN { s = int(m * 60 + 0.5); print (s < 1 ? 1 : s) }')

if [ "$(id -u)" -ne 0 ]; then
    echo "bench_compare: the benchmarks need root for network namespaces: run it as root." >&2
    exit 2
fi
base=$(realpath -m "$base")
new=$(realpath -m "$new")
tools=$(realpath -m "${tools:-$new/tools}")
sim=$(realpath -m "${sim:-$base/tavrisk-sim}")
for program in "$base/tavrisk" "$new/tavrisk" "$sim" "$tools/bridge_probe" "$tools/loadgen" "$tools/echo_server"; do
    if [ ! -x "$program" ]; then
        echo "bench_compare: $program is missing: build it first." >&2
        exit 2
    fi
done

# shellcheck source=tools/bench_stats.sh
. "$repo/tools/bench_stats.sh"

logs=$(mktemp -d)
memory_runs=()
cleanup() {
    trap - EXIT
    trap '' INT TERM
    local pid
    # Each memory run leads a process group of its own: the group ends at
    # once, and the run's own exit handler removes its namespaces.
    for pid in "${memory_runs[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    for pid in "${memory_runs[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
# fail WHAT LOG: a run that failed, with the end of its output.
fail() {
    echo "bench_compare: $1 failed:" >&2
    tail -n 20 "$2" >&2
    failures=$((failures + 1))
}

# commit_of DIR: the commit of the source a build directory was made from.
commit_of() {
    local source
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
    git -c safe.directory='*' -C "${source:-/nonexistent}" rev-parse --short HEAD 2>/dev/null || echo unknown
}

# tools/bench_bridge.sh with the tools and nodes both builds share.
bridge=("$repo/tools/bench_bridge.sh" --sim="$sim" --probe="$tools/bridge_probe")

echo "tavrisk side by side: base $base (commit $(commit_of "$base")), new $new (commit $(commit_of "$new"))"
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds round(s); memory after $rss_seconds s of polling"

# ---- memory: both builds at once, alone and with the bridge, in the background ----

started=$(date +%s)
memory_names=()
for which in base new; do
    build=$base
    [ "$which" = new ] && build=$new
    for part in alone scrape,usage; do
        # A background child of this shell is no group leader: setsid makes it one in place.
        setsid "${bridge[@]}" --build="$build" --nodes="$rss_nodes" --seconds="$rss_seconds" --only="$part" \
            >"$logs/memory-$which-${part#*,}.txt" 2>&1 &
        memory_runs+=($!)
        memory_names+=("$which-${part#*,}")
    done
done

# ---- rounds: latency, first scrape, throughput; the order turns every round ----

builds=(base new)
declare -A dir=([base]=$base [new]=$new)
for ((round = 0; round < rounds; ++round)); do
    order=("${builds[@]}")
    ((round % 2)) && order=(new base)
    for which in "${order[@]}"; do
        log=$logs/bridge-$which-$round.txt
        if "${bridge[@]}" --build="${dir[$which]}" --nodes="$nodes" --count="$count" --only=latency,scrape \
            >"$log" 2>&1; then
            sed -n 's/^announcement to MQTT publish: .* p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, .*/\1 \2/p' "$log" |
                awk -v w="$which" '{ print w, "p50", $1; print w, "p99", $2 }' >>"$logs/figures.txt"
            sed -n "s/^first GET \/metrics: \([0-9.]*\) ms/$which first \1/p" "$log" >>"$logs/figures.txt"
        else
            fail "the bridge's round $((round + 1)) of $which" "$log"
        fi
    done
    for which in "${order[@]}"; do
        log=$logs/lan-$which-$round.txt
        lan_args=(--build="${dir[$which]}" --tools="$tools" --only=load --servers="tavrisk,echo" --rounds=1)
        if [ "$quick" = 1 ]; then
            lan_args+=(--quick)
        else
            lan_args+=(--seconds="$seconds")
        fi
        if "$repo/tools/bench_lan.sh" "${lan_args[@]}" >"$log" 2>&1; then
            # The medians' rows of tavrisk: window, answers/s, ratio to the echo server.
            awk -v w="$which" '$1 == "tavrisk" && $2 == "-D" && NF == 11 {
                print w, "rate" $4, $5; print w, "echo" $4, $10 }' "$log" >>"$logs/figures.txt"
        else
            fail "the throughput's round $((round + 1)) of $which" "$log"
        fi
    done
    echo "round $((round + 1)) of $rounds done ($(($(date +%s) - started)) s)"
done

# CPU s, VmRSS at the end and at the start, from the line of bench_bridge.sh's usage measurement.
usage_figures='s/^service .* CPU [0-9.]*% (\([0-9.]*\) s), VmRSS \([0-9]*\) kB (\([0-9]*\) kB at the start)/cpu \1\nrss \2\nrss0 \3/p'
for ((k = 0; k < ${#memory_runs[@]}; ++k)); do
    name=${memory_names[k]}
    if wait "${memory_runs[k]}"; then
        # base-usage gives "base cpu 1.2", ...; base-alone "base alone_cpu 1.1", ...
        sed -n "$usage_figures" "$logs/memory-$name.txt" |
            awk -v w="${name%-*}" -v p="${name#*-}" '{ print w, (p == "alone" ? "alone_" : "") $1, $2 }' >>"$logs/figures.txt"
    else
        fail "the memory run $name" "$logs/memory-$name.txt"
    fi
done
memory_runs=()
echo "all done ($(($(date +%s) - started)) s)"

# ---- the table -------------------------------------------------------------------

figure() { awk -v w="$1" -v f="$2" '$1 == w && $2 == f { print $3 }' "$logs/figures.txt" | median; }
row() { # KEY LABEL
    local b n
    b=$(figure base "$1")
    n=$(figure new "$1")
    printf '%-58s %12s %12s %9s\n' "$2" "$b" "$n" "$(ratio "$n" "$b")"
}
touch "$logs/figures.txt"
echo
printf '%-58s %12s %12s %9s\n' figure base new new/base
row p50 "announcement to MQTT publish, p50 ms ($nodes nodes)"
row p99 "announcement to MQTT publish, p99 ms ($nodes nodes)"
row first "first GET /metrics, ms ($nodes nodes x 4 objects)"
row rss "VmRSS kB after $rss_seconds s, bridge + /metrics ($rss_nodes x 4)"
row rss0 "  the same at the start of those $rss_seconds s"
row cpu "  CPU s over those $rss_seconds s"
row alone_rss "VmRSS kB after $rss_seconds s, service alone ($rss_nodes x 4)"
row alone_rss0 "  the same at the start of those $rss_seconds s"
row alone_cpu "  CPU s over those $rss_seconds s"
row rate1 "tavrisk -D answers/s, window 1"
row echo1 "tavrisk -D / echo_server, window 1"
row rate8 "tavrisk -D answers/s, window 8"
row echo8 "tavrisk -D / echo_server, window 8"

if ((failures > 0)); then
    echo
    echo "bench_compare: $failures measurement(s) failed" >&2
    exit 1
fi
