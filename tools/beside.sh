#!/usr/bin/env bash
# Runs a second job beside the first, niced, so that what the first leaves of
# the machine's time goes to it: a build beside tests that mostly wait on their
# network, or fuzzing beside them; once the first ends, the second is niced no more.
# The second's output goes to LOG and is shown
# when it fails (or always with SHOW=1). Fails when either fails.
#   tools/beside.sh LOG "SECOND COMMAND" FIRST COMMAND...
set -uo pipefail
log=${1:?usage: beside.sh LOG "SECOND COMMAND" FIRST COMMAND...}
second=${2:?usage: beside.sh LOG "SECOND COMMAND" FIRST COMMAND...}
shift 2
mkdir -p "$(dirname "$log")"
# In a process group of its own (job control), so that it can be reniced and stopped
# whole; not in a session of its own, where the scheduler's autogroups would give it
# a share of the machine whatever its niceness.
set -m
nice -n 10 bash -c "$second" > "$log" 2>&1 &
pid=$!
set +m
# An interrupted run takes the second job with it.
trap 'kill -- -"$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 130' INT TERM
"$@"
first=$?
# The first is done: what is left of the second gets the machine as anything else
# does, or another program's build beside make test would starve it. (Only root may
# lower a niceness; for others it stays niced.)
renice -n 0 -g "$pid" > /dev/null 2>&1 || renice -n 0 -p "$pid" > /dev/null 2>&1 || true
wait "$pid"
status=$?
trap - INT TERM
if [ "$status" != 0 ]; then
    echo "--- beside the tests, \`$second\` failed (exit $status); its last lines ($log):" >&2
    tail -n 60 "$log" >&2
elif [ "${SHOW:-0}" = 1 ]; then
    cat "$log"
fi
[ "$first" = 0 ] && [ "$status" = 0 ]
