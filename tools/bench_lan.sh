#!/usr/bin/env bash
# make bench-lan: tavrisk measured side by side with the socket limit and with
# other ECHONET Lite nodes, on a virtual LAN of network namespaces.
#
#   tools/bench_lan.sh [options]
#
#   --build=DIR          where tavrisk and tools/ were built (default: build)
#   --sim=PATH           the tavrisk-sim to run (default: DIR/tavrisk-sim)
#   --tools=DIR          where loadgen, echo_server and oneshot_client were built (default: DIR/tools)
#   --servers=LIST       the load benchmark's servers, some of tavrisk,sim,echo,npm (default: all)
#   --npm-dir=DIR        folder whose node_modules holds echonet-lite (default: tests/interop)
#   --rounds=N           alternating rounds of the load benchmark (default 5)
#   --seconds=S          measured time of one load run (default 3; a warm-up comes first)
#   --oneshot-runs=N     runs of each one-shot program (default 30)
#   --search-rounds=N    runs of each all-device search (default 3)
#   --search-time=MS     the search's collection interval, tavrisk --time= (default 500)
#   --only=LIST          some of load,oneshot,search, comma-separated (default: all)
#   --quick              everything once and briefly: proves it works, the figures mean nothing
#
# Load: tools/loadgen on one host keeps 1, then 8 Gets of EPC 0x80 outstanding
# against a node on another host, each node in turn, the order turned by one
# every round: `tavrisk -D`, `tavrisk-sim` with a storage battery, solar power,
# a water heater and a smart meter, tools/echo_server (recvfrom and sendto
# alone: the socket limit), and a node of the npm echonet-lite package.
# Medians over the rounds, and each rate as a ratio to the echo server's and
# the npm node's.
# One-shot: start to exit of `tavrisk --addr=NODE --eoj=0x05FF01 -r=0x80`
# and of tools/oneshot_client sending the same Get, alternated, against `tavrisk -D`.
# Search: `tavrisk --allsearch` over 1, 8 and 32 tavrisk-sim nodes of 3
# objects each: wall time, and the time beyond the collection interval per object.
# A node that is missing (no tavrisk-sim, no Node.js or node_modules) is
# skipped with a message. Exit status: 0, 1 when a measurement failed, 2 on a usage error.
#
# The LAN: one namespace holds a bridge; each host is a namespace with a veth
# into it, an address in 10.79.0.0/16 and a route for 224.0.0.0/4, no default
# route. Nothing is created in the machine's own namespace and nothing is sent
# on its network. Everything made here is removed on exit, also after Ctrl-C.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
sim=
tools=
servers_wanted=tavrisk,sim,echo,npm
npm_dir=$repo/tests/interop
rounds=5
seconds=3
warmup=0.5
oneshot_runs=30
search_rounds=3
search_time=500
only=load,oneshot,search
search_counts=(1 8 32)

usage() {
    sed -n '4,19p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

for arg in "$@"; do
    if [ "$arg" = --quick ]; then
        rounds=1 seconds=0.3 warmup=0.1 oneshot_runs=3 search_rounds=1 search_time=200
    fi
done
for arg in "$@"; do
    case $arg in
    --quick) ;;
    --build=*) build=${arg#*=} ;;
    --sim=*) sim=${arg#*=} ;;
    --tools=*) tools=${arg#*=} ;;
    --servers=*) servers_wanted=${arg#*=} ;;
    --npm-dir=*) npm_dir=${arg#*=} ;;
    --rounds=*) rounds=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --oneshot-runs=*) oneshot_runs=${arg#*=} ;;
    --search-rounds=*) search_rounds=${arg#*=} ;;
    --search-time=*) search_time=${arg#*=} ;;
    --only=*) only=${arg#*=} ;;
    *) usage ;;
    esac
done
for number in "$rounds" "$oneshot_runs" "$search_rounds" "$search_time"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || usage
done
[[ $seconds =~ ^[0-9]*\.?[0-9]+$ ]] || usage
for part in ${only//,/ }; do
    [[ $part =~ ^(load|oneshot|search)$ ]] || usage
done
for part in ${servers_wanted//,/ }; do
    [[ $part =~ ^(tavrisk|sim|echo|npm)$ ]] || usage
done
wants() { [[ ,$only, == *,$1,* ]]; }
serves() { wants load && [[ ,$servers_wanted, == *,$1,* ]]; }

build=$(realpath -m "$build")
npm_dir=$(realpath -m "$npm_dir")
sim=$(realpath -m "${sim:-$build/tavrisk-sim}")
tools=$(realpath -m "${tools:-$build/tools}")
tavrisk=$build/tavrisk
loadgen=$tools/loadgen
echo_server=$tools/echo_server
oneshot_client=$tools/oneshot_client

if [ "$(id -u)" -ne 0 ]; then
    echo "bench_lan: the benchmarks need root for network namespaces: run it as root (sudo make bench-lan)." >&2
    exit 1
fi
for tool in ip ss realpath; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench_lan: $tool is missing (iproute2, coreutils)." >&2
        exit 1
    fi
done
for program in "$tavrisk" "$loadgen" "$echo_server" "$oneshot_client"; do
    if [ ! -x "$program" ]; then
        echo "bench_lan: $program is missing: build it first (make bench-lan builds it)." >&2
        exit 1
    fi
done

true_path=/bin/true
[ -x "$true_path" ] || true_path=/usr/bin/true

have_sim=0
if [ -x "$sim" ]; then
    have_sim=1
elif serves sim || wants search; then
    echo "bench_lan: $sim is missing: tavrisk-sim is skipped (load and search)." >&2
fi
have_npm=0
if ! serves npm; then
    :
elif ! command -v node >/dev/null; then
    echo "bench_lan: node is missing: the npm echonet-lite node is skipped." >&2
elif [ ! -f "$npm_dir/node_modules/echonet-lite/package.json" ]; then
    echo "bench_lan: $npm_dir/node_modules/echonet-lite is missing (npm ci there): the npm node is skipped." >&2
else
    have_npm=1
fi

# shellcheck source=tools/netns.sh
. "$repo/tools/netns.sh"
# Its own prefix, so it never meets the tests', the demo's or another run's namespaces.
netns_begin tavbench
prefix=$netns_prefix
logs=$netns_logs
failures=0

# wait_listening HOST PID: until the process has its ECHONET Lite port open in HOST.
wait_listening() {
    netns_wait_listening "$1" "$2" "bench_lan: ${netns_running[$2]} in $1"
}

# shellcheck source=tools/bench_stats.sh
. "$repo/tools/bench_stats.sh"

# field NAME: the value of NAME=... in each key=value line on standard input.
field() {
    awk -v name="$1" '{ for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) print substr($i, length(name) + 2) }'
}

srv_addr=10.79.0.1
cli_addr=10.79.0.2
netns_add_host srv "$srv_addr/16"
netns_add_host cli "$cli_addr/16"

echo "tavrisk benchmarks on a virtual LAN ($(nproc) CPUs, $(uname -r), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown))"

# ---- load --------------------------------------------------------------------

servers=()
serves tavrisk && servers+=(tavrisk)
[ "$have_sim" = 1 ] && serves sim && servers+=(sim)
serves echo && servers+=(echo)
[ "$have_npm" = 1 ] && servers+=(npm)
declare -A label=([tavrisk]="tavrisk -D" [sim]="tavrisk-sim" [echo]="echo_server" [npm]="npm echonet-lite")
declare -A target=([tavrisk]=0x05FF01 [sim]=0x027D01 [echo]=0x05FF01 [npm]=0x05FF01)
windows=(1 8)

start_server() {
    case $1 in
    tavrisk) netns_start srv tavrisk "$tavrisk" -D ;;
    sim) netns_start srv sim "$sim" --object=0x027D01 --object=0x027901 --object=0x026B01 --object=0x028801 ;;
    echo) netns_start srv echo "$echo_server" ;;
    npm) netns_start srv npm env NODE_PATH="$npm_dir/node_modules" node "$repo/tools/bench_npm_node.js" "$srv_addr" ;;
    esac
    wait_listening srv "$netns_started"
}

if wants load; then
    results=$logs/load.txt
    : >"$results"
    echo
    echo "== Load: Get of EPC 0x80, windows ${windows[*]}, $rounds alternating rounds of $seconds s =="
    for ((round = 0; round < rounds; ++round)); do
        for ((k = 0; k < ${#servers[@]}; ++k)); do
            key=${servers[$(((k + round) % ${#servers[@]}))]}
            start_server "$key"
            pid=$netns_started
            for window in "${windows[@]}"; do
                if line=$(ip netns exec "$prefix-cli" "$loadgen" --addr="$srv_addr" --eoj="${target[$key]}" \
                    --epc=0x80 --window="$window" --seconds="$seconds" --warmup="$warmup" --server-pid="$pid" \
                    --oneline 2>"$logs/loadgen.err"); then
                    cat "$logs/loadgen.err" >&2
                    echo "server=$key $line" >>"$results"
                    printf '  round %d  %-16s window %-2s %s\n' $((round + 1)) "${label[$key]}" "$window" "$line"
                else
                    echo "bench_lan: no answer from ${label[$key]} with window $window:" >&2
                    cat "$logs/loadgen.err" "$logs/$key.log" >&2
                    failures=$((failures + 1))
                fi
            done
            netns_stop "$pid"
        done
    done

    # load_median KEY WINDOW FIELD
    load_median() {
        { grep -E "^server=$1 .* window=$2 " "$results" || true; } | field "$3" | median
    }
    echo
    echo "Medians (rate in answers/s, latency in us, CPU in us per answer):"
    printf '%-18s %-10s %6s %10s %8s %8s %10s %10s %8s %8s\n' server eoj window rate p50 p99 server_cpu client_cpu \
        vs_echo vs_npm
    for window in "${windows[@]}"; do
        echo_rate=$(load_median echo "$window" rate)
        npm_rate=-
        [ "$have_npm" = 1 ] && npm_rate=$(load_median npm "$window" rate)
        for key in "${servers[@]}"; do
            rate=$(load_median "$key" "$window" rate)
            printf '%-18s %-10s %6s %10s %8s %8s %10s %10s %8s %8s\n' "${label[$key]}" "${target[$key]}" "$window" \
                "$rate" "$(load_median "$key" "$window" p50_us)" "$(load_median "$key" "$window" p99_us)" \
                "$(load_median "$key" "$window" server_cpu_us)" "$(load_median "$key" "$window" client_cpu_us)" \
                "$(ratio "$rate" "$echo_rate")" "$(ratio "$rate" "$npm_rate")"
        done
    done
fi

# ---- one-shot ----------------------------------------------------------------

if wants oneshot; then
    echo
    echo "== One-shot: start to exit of one unicast Get of 0x80 to 0x05FF01 of tavrisk -D, $oneshot_runs runs each, alternated =="
    start_server tavrisk
    pid=$netns_started
    # Timed inside the client's namespace, so ip netns exec is not in the figure.
    # Each line: program, exit status, microseconds. The order turns every run;
    # the first run warms the caches and is dropped. /bin/true is the floor of
    # starting any process here.
    ip netns exec "$prefix-cli" bash -c '
        tavrisk=$1 oneshot=$2 addr=$3 runs=$4 true_path=$5
        us() { local t=${1/[.,]/}; echo $((10#$t)); }
        time_run() {
            local start end status
            start=$EPOCHREALTIME
            case $1 in
            tavrisk) "$tavrisk" --addr="$addr" --eoj=0x05FF01 -r=0x80 >/dev/null 2>&1 && status=0 || status=$? ;;
            oneshot_client) "$oneshot" --addr="$addr" --eoj=0x05FF01 --epc=0x80 2>/dev/null && status=0 || status=$? ;;
            true) "$true_path" && status=0 || status=$? ;;
            esac
            end=$EPOCHREALTIME
            echo "$1 $status $(($(us "$end") - $(us "$start")))"
        }
        programs=(tavrisk oneshot_client true)
        for ((i = 0; i <= runs; ++i)); do
            for ((k = 0; k < 3; ++k)); do
                time_run "${programs[$(((i + k) % 3))]}"
            done
        done' _ "$tavrisk" "$oneshot_client" "$srv_addr" "$oneshot_runs" "$true_path" | tail -n +4 >"$logs/oneshot.txt"
    netns_stop "$pid"
    if awk '$2 != 0 { bad = 1 } END { exit !bad }' "$logs/oneshot.txt"; then
        echo "bench_lan: a one-shot request went unanswered:" >&2
        awk '$2 != 0' "$logs/oneshot.txt" >&2
        failures=$((failures + 1))
    fi
    oneshot_median() { awk -v name="$1" '$1 == name { print $3 }' "$logs/oneshot.txt" | median; }
    tavrisk_us=$(oneshot_median tavrisk)
    client_us=$(oneshot_median oneshot_client)
    true_us=$(oneshot_median true)
    printf '%-16s %12s\n' program median_us tavrisk "$tavrisk_us" oneshot_client "$client_us" /bin/true "$true_us"
    echo "tavrisk / oneshot_client: $(ratio "$tavrisk_us" "$client_us")"
fi

# ---- search ------------------------------------------------------------------

search_classes=(0x027D 0x0279 0x026B 0x0288)

if wants search && [ "$have_sim" = 0 ]; then
    echo
    echo "== Search: skipped, it needs tavrisk-sim ($sim) =="
elif wants search; then
    echo
    echo "== Search: tavrisk --allsearch --time=$search_time over tavrisk-sim nodes of 3 objects each, $search_rounds runs each =="
    nodes=0
    printf '%-6s %-8s %10s %12s %16s %14s\n' nodes objects wall_ms beyond_ms beyond_per_object found
    for count in "${search_counts[@]}"; do
        # Nodes are added, never removed: the counts rise.
        while ((nodes < count)); do
            nodes=$((nodes + 1))
            netns_add_host "n$nodes" "10.79.1.$nodes/16"
            objects=()
            for k in 0 1 2; do
                objects+=("--object=${search_classes[$(((nodes + k) % 4))]}01")
            done
            netns_start "n$nodes" "sim$nodes" "$sim" "${objects[@]}"
            wait_listening "n$nodes" "$netns_started"
        done
        : >"$logs/search.txt"
        for ((run = 0; run < search_rounds; ++run)); do
            # A search that finds less than every object is run once more with four
            # times the collection time: a busy machine answers late, a broken node never.
            for time in "$search_time" $((4 * search_time)); do
                ip netns exec "$prefix-cli" bash -c '
                    start=$EPOCHREALTIME
                    "$1" --allsearch --time="$2" >"$3" 2>&1 && status=0 || status=$?
                    end=$EPOCHREALTIME
                    echo "$status $((10#${end/[.,]/} - 10#${start/[.,]/}))"' _ "$tavrisk" "$time" \
                    "$logs/search.out" >"$logs/search.run"
                # The figures are those of the first run, whatever it found.
                [ "$time" != "$search_time" ] || cat "$logs/search.run" >>"$logs/search.txt"
                # Every device object answers the Get of its readable properties once.
                found=$(grep -cE '^EHD1=0x10 EHD2=0x81 TID=0x[0-9A-F]{4} SEOJ=0x02(7D|79|6B|88)01 DEOJ=0x0EF001 ESV=0x72 ' \
                    "$logs/search.out" || true)
                status=$(awk '{ print $1 }' "$logs/search.run")
                if [ "$status" = 0 ] && [ "$found" -eq $((3 * count)) ]; then
                    break
                fi
                if [ "$time" = "$search_time" ]; then
                    echo "bench_lan: the search over $count nodes found $found of $((3 * count)) objects (status $status) with --time=$time: once more with --time=$((4 * search_time))" >&2
                fi
            done
            if [ "$status" != 0 ]; then
                echo "bench_lan: tavrisk --allsearch over $count nodes exited with status $status:" >&2
                tail -n 20 "$logs/search.out" >&2
                failures=$((failures + 1))
            elif [ "$found" -ne $((3 * count)) ]; then
                echo "bench_lan: the search over $count nodes found $found of $((3 * count)) objects:" >&2
                tail -n 20 "$logs/search.out" >&2
                failures=$((failures + 1))
            fi
        done
        wall_ms=$(awk '{ printf "%.3f\n", $2 / 1000 }' "$logs/search.txt" | median)
        beyond_ms=$(awk -v wall="$wall_ms" -v t="$search_time" 'BEGIN { printf "%.1f", wall - t }')
        printf '%-6s %-8s %10s %12s %16s %14s\n' "$count" $((3 * count)) "$wall_ms" "$beyond_ms" \
            "$(ratio "$beyond_ms" $((3 * count)))" "$found/$((3 * count))"
    done
fi

if ((failures > 0)); then
    echo
    echo "bench_lan: $failures measurement(s) failed" >&2
    exit 1
fi
