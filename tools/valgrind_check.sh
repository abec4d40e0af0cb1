#!/bin/sh
# Fails when any memcheck log in the directory reports an error. A log without
# a summary belongs to a process killed outright (SIGKILL): its logged errors count.
dir=${1:?usage: valgrind_check.sh DIR}
logs=$(ls "$dir"/*.log 2>/dev/null | wc -l)
[ "$logs" -gt 0 ] || { echo "valgrind: no logs in $dir"; exit 1; }
status=0
checked=0
for log in "$dir"/*.log; do
    summary=$(grep -m1 "ERROR SUMMARY" "$log")
    if [ -z "$summary" ]; then
        # Errors are logged as they happen, so a killed process's log still shows them.
        if grep -Eq "== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination)" "$log"; then
            echo "valgrind: $log: memcheck error before the process was killed"
            status=1
        else
            echo "valgrind: killed before its summary (no error logged): $log"
        fi
        continue
    elif ! echo "$summary" | grep -q "ERROR SUMMARY: 0 errors"; then
        echo "valgrind: $log: $summary"
        status=1
    fi
    checked=$((checked + 1))
done
[ $status -eq 0 ] && echo "valgrind: $checked of $logs processes reached their summary, no memcheck error"
exit $status
