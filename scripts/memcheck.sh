#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the native test programs under valgrind's memcheck.  The heap-counting
# test is left out: it replaces the allocator that memcheck replaces too.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build/default/tests ] || cmake --workflow --preset default >/dev/null

# One valgrind a processor at once, as ctest runs the programs; each
# program's log and status are read in order once all are done.
programs=()
for test in build/default/tests/test_*; do
    [ -x "$test" ] || continue
    case "$test" in *test_no_heap | *_static) continue ;; esac
    programs+=("$test")
done
jobs=$(nproc)
# memcheck watches this library's code: the shell round trip with every
# shell in C and C.UTF-8 and dash in the East Asian locales too, as under
# the sanitizers (the default build reads every word with every shell in
# every locale).
round_trip=Shells/ShellRoundTrip.ReadsBackOneLiteralWord
filter=
for sh in bash busybox ksh mksh posh yash zsh; do
    for east in ja ko zh; do filter="$filter:$round_trip/${sh}_${east}_*"; done
done
export GTEST_FILTER="-${filter#:}"
for test in "${programs[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    rm -f "$test.memcheck.status"
    (
        valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --suppressions=tests/valgrind.supp \
            --errors-for-leak-kinds=definite,indirect -q "$test" >"$test.memcheck.log" 2>&1
        echo $? >"$test.memcheck.status"
    ) &
done
wait
status=0
for test in "${programs[@]}"; do
    echo "=== valgrind $(basename "$test")"
    # No status: its shell was killed before valgrind returned.
    if [ "$(cat "$test.memcheck.status" 2>/dev/null)" != 0 ]; then
        grep -E "^==[0-9]+==|FAILED" "$test.memcheck.log" | head -60
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "=== memcheck passed" || echo "=== memcheck FAILED"
exit "$status"
