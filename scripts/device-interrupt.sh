#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# On the board's busybox boot (scripts/device-init.sh): the installed
# runner, sent TERM at once and inside each of three stand-ins in turn,
# must leave nothing running and no directory behind.  Only TERM: a
# background job of a script without job control starts with INT ignored,
# which no shell may then trap; the build machine's installed_tests sends
# INT too.  Exits 0 when nothing was left, 1 naming what was.
# Usage: device-interrupt.sh RUNNER
set -u
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
standins=$work/standins target=$work/target
mkdir "$standins" "$work/tmp"
mkfifo "$work/started"
exec 3<>"$work/started" # read and write: no open blocks, and no end is read

# shellcheck source=scripts/runner_standins.sh
. "${0%/*}/runner_standins.sh"
make_standins "$standins" "$target" "$work/started"
# Everything the runner starts inherits this.
mark="MORV_INTERRUPTED=$$"

failed=0
interrupt() { # PROGRAM (empty: at once) SHARDS-IT-STARTS
    what="TERM in ${1:-the runner, at once}"
    echo "$1" >"$target"
    env "$mark" TMPDIR="$work/tmp" sh -c 'echo "$$" >"$0" && exec "$@"' "$work/started" \
        sh "$runner" --tests-dir "$standins" --jobs 2 >"$work/log" 2>&1 &
    pid=$!
    shard=0
    while [ "$shard" -le "$2" ]; do
        # Generous, and still a bound: a runner that never starts them fails.
        if ! read -r -t 120 _ <&3; then
            cat "$work/log"
            echo "$what: $([ "$shard" = 0 ] && echo "the runner" || echo "shard $shard") did not start within 120 s"
            kill -KILL "$pid" 2>/dev/null
            failed=1
            return
        fi
        shard=$((shard + 1))
    done
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    pids=$(runner_left "$mark" | tr "\n" " ")
    pids=${pids% }
    if [ "$status" != 143 ] || [ -n "$pids" ] || [ -n "$(ls -A "$work/tmp")" ]; then
        cat "$work/log"
        # shellcheck disable=SC2086 # one word a process
        [ -z "$pids" ] || { ps -o pid,ppid,pgid,stat,args | grep -E "^ *($(echo $pids | tr ' ' '|')) "; kill -KILL $pids; }
        echo "$what: exit $status; left running: ${pids:-nothing}; left in its directory: $(ls -A "$work/tmp")"
        rm -rf "${work:?}/tmp/"*
        failed=1
        return
    fi
    echo "$what: exit $status, nothing left"
}
interrupt "" 0
interrupt test_a_shards 2
interrupt test_b_orphans 2
interrupt test_c_tool_ignores 1
exit "$failed"
