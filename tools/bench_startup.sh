#!/usr/bin/env bash
# What starting tavrisk costs, for two builds side by side: an older one (the reference) and a
# newer one, each measured in turn, round after round, so that the machine's load falls on both.
#
#   tools/bench_startup.sh OLD_TAVRISK NEW_TAVRISK [--runs=N] [--starts=N]
#
#   start-up   `tavrisk --version`, start to exit, N runs each (default 200)
#   one-shot   `tavrisk --addr=10.79.0.1 --eoj=0x05FF01 -r=0x80` against the reference's
#              `tavrisk -D`, start to exit, N runs each
#   faults     minor page faults of each, as /usr/bin/time counts them (5 runs each)
#   idle RSS   VmRSS of `tavrisk -D` 1 s after its start, --starts=N starts each (default 10)
#   size       the stripped program
#
# Times are medians of wall time measured with bash's $EPOCHREALTIME inside the client's
# namespace; the first round is dropped. Needs root: everything runs in network namespaces
# (tools/netns.sh), nothing in the machine's own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() {
    sed -n '5p' "$0" | sed 's/^#   //' >&2
    exit 2
}
[ $# -ge 2 ] || usage
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
runs=200
starts=10
for arg in "$@"; do
    case $arg in
    --runs=*) runs=${arg#*=} ;;
    --starts=*) starts=${arg#*=} ;;
    *) usage ;;
    esac
done
for number in "$runs" "$starts"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || usage
done
for program in "$old" "$new"; do
    [ -x "$program" ] || { echo "bench_startup: $program is not a program" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "bench_startup: needs root for the network namespaces" >&2; exit 2; }

# shellcheck source=tools/netns.sh
. "$here/netns.sh"
netns_begin tavstart
netns_add_host srv 10.79.0.1/16
netns_add_host cli 10.79.0.2/16
cli=$netns_prefix-cli
results=$(mktemp)
trap 'rm -f "$results"; netns_cleanup' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pick() { awk -v what="$1" -v who="$2" '$1 == what && $2 == who { print $3 }' "$results" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

netns_start srv server "$old" -D
server=$netns_started
netns_wait_listening srv "$server" "tavrisk -D"

# Each line: measurement, old|new, figure. The two programs alternate, the first of a round
# turning each round.
# shellcheck disable=SC2016 # the inner script expands its own variables
ip netns exec "$cli" bash -c '
    old=$1 new=$2 runs=$3
    us() { local t=${1/[.,]/}; echo $((10#$t)); }
    run() {
        case $2 in
        startup) "$1" --version >/dev/null ;;
        oneshot) "$1" --addr=10.79.0.1 --eoj=0x05FF01 -r=0x80 >/dev/null 2>&1 ;;
        esac
    }
    for what in startup oneshot; do
        for ((i = 0; i <= runs; ++i)); do
            for k in 0 1; do
                if (((i + k) % 2)); then who=new program=$new; else who=old program=$old; fi
                start=$EPOCHREALTIME
                run "$program" "$what" || { echo "$what $who failed"; exit 1; }
                end=$EPOCHREALTIME
                ((i > 0)) && echo "$what $who $(($(us "$end") - $(us "$start")))"
            done
        done
    done
    for ((i = 0; i < 5; ++i)); do
        for who in old new; do
            if [ $who = old ]; then program=$old; else program=$new; fi
            echo "startup_faults $who $(/usr/bin/time -f %R "$program" --version 2>&1 >/dev/null)"
            echo "oneshot_faults $who $(/usr/bin/time -f %R "$program" --addr=10.79.0.1 --eoj=0x05FF01 -r=0x80 2>&1 >/dev/null | tail -n 1)"
        done
    done' _ "$old" "$new" "$runs" >>"$results"
netns_stop "$server"

for ((i = 0; i < starts; ++i)); do
    for who in old new; do
        if [ $who = old ]; then program=$old; else program=$new; fi
        netns_start srv "daemon-$who" "$program" -D
        pid=$netns_started
        netns_wait_listening srv "$pid" "tavrisk -D"
        sleep 1
        # ip netns exec became the daemon: the pid is tavrisk's.
        echo "rss $who $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")" >>"$results"
        netns_stop "$pid"
    done
done

for who in old new; do
    if [ $who = old ]; then program=$old; else program=$new; fi
    stripped=$(mktemp)
    strip -o "$stripped" "$program"
    echo "size $who $(stat -c %s "$stripped")" >>"$results"
    rm -f "$stripped"
done

printf '%-36s %12s %12s %8s\n' measurement old new new/old
line() {
    local o n
    o=$(pick "$1" old)
    n=$(pick "$1" new)
    printf '%-36s %12s %12s %8s\n' "$2" "$o" "$n" "$(ratio "$n" "$o")"
}
line startup "start-up, --version (us)"
line oneshot "one-shot Get (us)"
line startup_faults "start-up, minor page faults"
line oneshot_faults "one-shot, minor page faults"
line rss "idle VmRSS of tavrisk -D (kB)"
line size "stripped program (bytes)"
