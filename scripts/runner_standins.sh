# SPDX-License-Identifier: MIT
# Sourced (POSIX sh, busybox's too) by the checks that interrupt the
# installed runner: tests/check_installed_tests.sh on the build machine and
# scripts/device-interrupt.sh on the boards.

# Stand-ins in DIR that pass at once but in their turn (the name in the file
# TARGET); then each starts a child that ignores TERM and says on the FIFO
# that it runs, so that a signal follows that event, never a number of
# looks, which a loaded machine outlasts.  One runs as two shards, one ends
# on TERM and leaves its child to init (where a walk down from the runner no
# longer finds it), one is a plain program that ignores TERM itself.
make_standins() { # DIR TARGET FIFO
    standin() { # NAME CASE (empty: a plain program) TRAP-ON-TERM WAIT
        {
            echo '#!/bin/sh'
            [ -z "$2" ] || echo "echo '[ RUN      ] $2'"
            echo "if [ \"\$(cat '$target_file')\" != $1 ]; then"
            [ -z "$2" ] || echo "    echo '[       OK ] $2 (0 ms)'"
            echo "    exit 0"
            echo "fi"
            echo "trap '' TERM"
            echo "sleep 317 &"
            echo "$3"
            echo "echo \"\$\$\" >'$fifo_file'"
            echo "$4"
        } >"$standin_dir/$1"
        chmod +x "$standin_dir/$1"
    }
    standin_dir=$1 target_file=$2 fifo_file=$3
    standin test_a_shards Shards.Wait "trap - TERM" wait
    standin test_b_orphans Orphans.Wait "trap 'exit 1' TERM" wait
    standin test_c_tool_ignores "" ":" "while :; do wait; done"
}

# The pids of the processes that still run with MARK (NAME=VALUE) in their
# environment, one a line: what is left of a run, whatever it runs by then.
runner_left() { # MARK
    for environ in /proc/[0-9]*/environ; do
        if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "$1"; then
            left_pid=${environ#/proc/}
            echo "${left_pid%/environ}"
        fi
    done
}
