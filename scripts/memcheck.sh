#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the native test programs under valgrind's memcheck.  The heap-counting
# test is left out: it replaces the allocator that memcheck replaces too.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build/default/tests ] || cmake --workflow --preset default >/dev/null

status=0
for test in build/default/tests/test_*; do
    [ -x "$test" ] || continue
    # Statically linked programs: memcheck cannot replace their allocator
    # and reports glibc's own start-up code.
    case "$test" in *test_no_heap | *_static) continue ;; esac
    echo "=== valgrind $(basename "$test")"
    if ! valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --suppressions=tests/valgrind.supp \
        --errors-for-leak-kinds=definite,indirect -q "$test" >"$test.memcheck.log" 2>&1; then
        grep -E "^==[0-9]+==|FAILED" "$test.memcheck.log" | head -60
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "=== memcheck passed" || echo "=== memcheck FAILED"
exit "$status"
