#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The flake hunt: every test many times over, in random order, where a test
# that depends on timing or order shows it.  Each ctest stage runs every
# test up to N times (--repeat until-fail:N, --schedule-random) on a few
# cores that as many busy loops share, as CI's two cores are shared; the
# memcheck stage runs the memcheck set (scripts/memcheck.sh's) under
# valgrind the same way, each case alone, on as many cores as it is given,
# and the programs stage runs those programs whole under valgrind, as
# memcheck.sh does, their cases N times over in shuffled orders
# (--gtest_repeat, --gtest_shuffle).  Prints each stage's failing tests and
# a closing line a stage; exits 1 when a test failed.  Slow: run by hand
# (docs/testing.md), not in CI.
#
# Usage: scripts/flake-hunt.sh [--repeat N] [--cores LIST] [--memcheck-jobs N] [--tests REGEX]
#                              [STAGE...]
#   STAGE: default, asan, tsan (the presets, built here if need be),
#          memcheck and programs (the default build under valgrind); all
#          five by default
#   --repeat N          runs of each test at most (default 20)
#   --cores LIST        the cores the presets' runs and their busy loops
#                       share, as taskset takes them (default 0,1)
#   --memcheck-jobs N   valgrinds at once (default: the processors)
#   --tests REGEX       only the tests ctest -R REGEX takes (a suspect again)
# Each stage's whole output goes to build/flake-hunt/STAGE.log.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=20 cores=0,1 memcheck_jobs=$(nproc) tests=
while [ $# -gt 0 ]; do
    case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --memcheck-jobs) memcheck_jobs=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    -h | --help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "flake-hunt: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(default asan tsan memcheck programs)
for tool in taskset valgrind; do
    command -v "$tool" >/dev/null || { echo "flake-hunt: $tool is not installed" >&2; exit 2; }
done
ncores=$(taskset -c "$cores" nproc)
logs=build/flake-hunt
mkdir -p "$logs"

# One busy loop a core of the set, pinned there, for as long as this runs.
busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap stop_busy EXIT
start_busy() {
    for ((i = 0; i < ncores; i++)); do
        taskset -c "$cores" sh -c 'while :; do :; done' &
        busy+=("$!")
    done
}

# The memcheck set: the GoogleTest cases of the programs memcheck.sh runs
# (not test_no_heap, whose allocator memcheck replaces), and of the shell
# round trip the rows the sanitizers run.
memcheck_exclude='^NoHeap\.|^Shells/ShellRoundTrip\.ReadsBackOneLiteralWord/(bash|busybox|ksh|mksh|posh|yash|zsh)_(ja|ko|zh)_'
memcheck_options="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect"
# The programs stage: memcheck.sh's programs and filter.
whole_programs() {
    local programs=() test filter=""
    for test in build/default/tests/test_*; do
        [ -x "$test" ] || continue
        case "$test" in *test_no_heap | *_static) continue ;; esac
        programs+=("$test")
    done
    for sh in bash busybox ksh mksh posh yash zsh; do
        for east in ja ko zh; do filter="$filter:Shells/ShellRoundTrip.ReadsBackOneLiteralWord/${sh}_${east}_*"; done
    done
    for test in "${programs[@]}"; do
        rm -f "$logs/programs.${test##*/}.status" # no status: its valgrind was killed
        while [ "$(jobs -rp | wc -l)" -ge "$memcheck_jobs" ]; do wait -n || true; done
        # The C programs take no GoogleTest words: once, as memcheck.sh runs them.
        local words=()
        if "$test" --gtest_list_tests 2>/dev/null | grep -q '^  '; then
            words=(--gtest_repeat="$repeat" --gtest_shuffle --gtest_random_seed=0
                   --gtest_filter="${tests:-*}:-${filter#:}")
        fi
        (
            # shellcheck disable=SC2086 # the options are words
            valgrind --tool=memcheck $memcheck_options --suppressions=tests/valgrind.supp -q \
                "$test" "${words[@]}" >"$logs/programs.${test##*/}.log" 2>&1
            echo "$?" >"$logs/programs.${test##*/}.status"
        ) &
    done
    wait
    local failed=0 ran=0
    for test in "${programs[@]}"; do
        ran=$((ran + 1))
        if [ "$(cat "$logs/programs.${test##*/}.status")" != 0 ]; then
            failed=$((failed + 1))
            echo "--- ${test##*/} (its log: $logs/programs.${test##*/}.log)"
            grep -E '^==[0-9]+==|^\[  FAILED  \]|Failure$|random seed' "$logs/programs.${test##*/}.log" |
                sort | uniq -c | sort -rn | head -30
        fi
    done
    echo "$((100 * (ran - failed) / ran))% tests passed, $failed tests failed out of $ran"
    [ "$failed" = 0 ]
}

results=()
status=0
for stage in "${stages[@]}"; do
    log=$logs/$stage.log
    start=$SECONDS
    case "$stage" in
    default | asan | tsan)
        { cmake --preset "$stage" && cmake --build --preset "$stage"; } >"$log" 2>&1 ||
            { tail -20 "$log"; echo "flake-hunt: the $stage preset does not build" >&2; exit 1; }
        start_busy
        set +e
        taskset -c "$cores" ctest --preset "$stage" -j "$ncores" --repeat "until-fail:$repeat" \
            --schedule-random --output-on-failure ${tests:+-R "$tests"} >>"$log" 2>&1
        rc=$?
        set -e
        stop_busy
        ;;
    memcheck)
        [ -d build/default/tests ] || cmake --workflow --preset default >"$log" 2>&1
        set +e
        ctest --test-dir build/default -T memcheck -R "${tests:-\.}" -E "$memcheck_exclude" -j "$memcheck_jobs" \
            --repeat "until-fail:$repeat" --schedule-random --output-on-failure \
            --overwrite "MemoryCheckCommandOptions=$memcheck_options" \
            --overwrite "MemoryCheckSuppressionFile=$PWD/tests/valgrind.supp" >>"$log" 2>&1
        rc=$?
        set -e
        ;;
    programs)
        [ -d build/default/tests ] || cmake --workflow --preset default >"$log" 2>&1
        set +e
        whole_programs >>"$log" 2>&1
        rc=$?
        set -e
        ;;
    *) echo "flake-hunt: no stage $stage (default, asan, tsan, memcheck, programs)" >&2; exit 2 ;;
    esac
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
    echo "=== $stage: ${summary:-no summary (see $log)}, $((SECONDS - start)) s"
    if [ "$rc" != 0 ]; then
        status=1
        sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' ||
            grep -E '^--- |^ +[0-9]+ ' "$log" || tail -20 "$log"
    fi
    results+=("$stage: ${summary:-failed to run}, $((SECONDS - start)) s")
done
echo
printf '=== %s\n' "${results[@]}"
[ "$status" -eq 0 ] && echo "=== no flake found in $repeat runs a test" || echo "=== flake hunt FAILED"
exit "$status"
