#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tests package as a team installs it: the library, tool and tests
# packages unpacked into a scratch root, their runner run from there.  Every program
# must pass, the closing line must count every case the programs hold, and
# nothing may be left behind (files, mounts, processes).  Then the runner
# on stand-ins that pass, fail, crash, hang and skip: it must say so.
# Exits 77 (a skip) without dpkg-deb, 1 where MORV_REQUIRE_ALL=1.
# Usage: check_installed_tests.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack dpkg-deb; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool not installed (apt-get install dpkg cmake)"
        [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The service conditions run programs from below it as another user.
chmod 755 "$work"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
root=$work/root
for package in "$work"/packages/libmorv-lib-utility1_*.deb "$work"/packages/morvutil_*.deb \
    "$work"/packages/libmorv-lib-utility-tests_*.deb; do
    dpkg-deb -x "$package" "$root"
done
runner=$root/usr/libexec/morv_lib_utility/run-tests
tests=$(dirname "$runner")/tests
libdir=$(dirname "$(find "$root" -name 'libmorv_lib_utility.so.1' | head -1)")

echo "--- run-tests from the unpacked packages"
# The runner is the subject here, and ctest has just run every case from
# the build tree: the shell round trip and the fault injections, four
# fifths of the suite's time, are left out of both the run and the count.
export GTEST_FILTER='-Shells/*:Scenarios/*'
mounts_before=$(wc -l </proc/self/mountinfo)
mkdir "$work/tmp"
status=0
TMPDIR=$work/tmp "$runner" >"$work/run.log" 2>&1 || status=$?
grep -E '^(FAIL|SKIP): ' -A1 "$work/run.log" | grep -v '^--$' || true
closing=$(tail -n 1 "$work/run.log")
echo "$closing"
[ "$status" = 0 ] || { cat "$work/run.log"; echo "run-tests failed (exit $status)"; exit 1; }

# Every case the programs list, once per tool build test_morvutil runs on,
# and each plain program once.
expected=0
for program in "$tests"/test_*; do
    case "${program##*/}" in
    test_c_tool*) expected=$((expected + 1)); continue ;;
    esac
    cases=$(LD_LIBRARY_PATH=$libdir "$program" --gtest_list_tests | grep -c '^  ')
    runs=1
    if [ "${program##*/}" = test_morvutil ]; then
        for tool in morvutil_static morvutil_cpp; do [ -x "$tests/$tool" ] && runs=$((runs + 1)); done
    fi
    expected=$((expected + cases * runs))
done
[ -x "$tests/syscall_probe" ] && expected=$((expected + 4))
read -r passed _ failed _ skipped _ <<<"$closing"
lines=$(grep -cE '^(PASS|FAIL|SKIP): ' "$work/run.log")
if [ "$((passed + failed + skipped))" != "$expected" ] || [ "$lines" != "$expected" ]; then
    echo "the programs hold $expected cases; run-tests counted $((passed + failed + skipped)) in $lines lines"
    exit 1
fi
[ -z "$(ls -A "$work/tmp")" ] || { echo "left behind in TMPDIR:"; ls -A "$work/tmp"; exit 1; }
[ "$(wc -l </proc/self/mountinfo)" = "$mounts_before" ] || { echo "a mount was left behind"; exit 1; }
for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
    "$root"/*) echo "a process was left behind: $exe"; exit 1 ;;
    esac
done
echo "every case of the $expected passed or said why it skipped; nothing left behind"

echo "--- run-tests on stand-ins"
standins=$work/standins
mkdir "$standins"
cat >"$standins/test_standin" <<'EOF'
#!/bin/sh
echo "[ RUN      ] Standin.Passes"
echo "[       OK ] Standin.Passes (0 ms)"
echo "[ RUN      ] Standin.Fails"
echo "standin.cpp:7: Failure"
echo "[  FAILED  ] Standin.Fails (1 ms)"
echo "[ RUN      ] Standin.Skips"
echo "standin.cpp:9: Skipped"
echo "no such board"
echo "[  SKIPPED ] Standin.Skips (0 ms)"
echo "[  FAILED  ] Standin.Fails"
exit 1
EOF
printf '#!/bin/sh\necho "[ RUN      ] Crash.Starts"\nkill -SEGV $$\n' >"$standins/test_crash"
printf '#!/bin/sh\nexec sleep 30\n' >"$standins/test_hang"
printf '#!/bin/sh\necho "no compiler here"\nexit 77\n' >"$standins/test_c_tool_skip"
# Its last line without a newline: the result line after it is still one.
printf '#!/bin/sh\nprintf "cannot open device"\nexit 1\n' >"$standins/test_c_tool_unended"
# Passes, leaving a child that left its group and ignores TERM.
printf '#!/bin/sh\nsetsid sh -c "trap \"\" TERM; exec sleep 318" </dev/null >/dev/null 2>&1 &\n' \
    >"$standins/test_c_tool_leaves"
# A GoogleTest program that ran no case tested nothing.
printf '#!/bin/sh\nexit 0\n' >"$standins/test_no_case"
chmod +x "$standins"/test_*
status=0
env "MORV_STANDINS=$$" TMPDIR="$work/tmp" "$runner" --tests-dir "$standins" --jobs 1 --timeout 2 \
    >"$work/standins.log" 2>&1 || status=$?
cat "$work/standins.log"
expect() { # PATTERN
    grep -qxF -- "$1" "$work/standins.log" || { echo "run-tests did not print: $1"; exit 1; }
}
expect "PASS: test_standin Standin.Passes"
expect "  standin.cpp:7: Failure"
expect "FAIL: test_standin Standin.Fails"
expect "SKIP: test_standin Standin.Skips"
expect "  no such board"
expect "FAIL: test_crash Crash.Starts (did not finish)"
expect "FAIL: test_hang (shard 0 timed out after 2s)"
expect "SKIP: test_c_tool_skip"
expect "  no compiler here"
expect "  cannot open device"
expect "FAIL: test_c_tool_unended (exit 1)"
expect "PASS: test_c_tool_leaves"
expect "FAIL: test_no_case (no test case ran)"
expect "2 passed, 5 failed, 2 skipped"
[ "$status" = 1 ] || { echo "run-tests exited $status on failures, not 1"; exit 1; }
left=$(grep -lszF -- "MORV_STANDINS=$$" /proc/[0-9]*/environ 2>/dev/null || true)
[ -z "$left" ] || { echo "left running after the run: $left"; pkill -KILL -f "sleep 318"; exit 1; }
echo "run-tests reports failures, crashes, hangs and skips, exits 1, and leaves nothing running"

# Each usage error is 2, whatever the shell, before anything runs.
for words in "--timeout" "--jobs" "--timeout 0" "--jobs 0" "--timeout 9999999999" "--bogus" \
    "test_nope" "test_standin test_nope" "test_standin --jobs 2" "../test_standin"; do
    status=0
    # shellcheck disable=SC2086 # the words are words
    TMPDIR=$work/tmp sh "$runner" --tests-dir "$standins" $words >"$work/usage.log" 2>&1 || status=$?
    [ "$status" = 2 ] || { cat "$work/usage.log"; echo "run-tests $words: exit $status, not 2"; exit 1; }
done
echo "each usage error exits 2"

echo "--- run-tests takes the processors it may run on"
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
    shards=$work/shards
    mkdir "$shards"
    cat >"$shards/test_shards" <<'STANDIN'
#!/bin/sh
echo "[ RUN      ] Shards.OnePerProcessor"
if [ "$GTEST_TOTAL_SHARDS" = 1 ]; then
    echo "[       OK ] Shards.OnePerProcessor (0 ms)"
else
    echo "$GTEST_TOTAL_SHARDS shards on one processor"
    echo "[  FAILED  ] Shards.OnePerProcessor (0 ms)"
    exit 1
fi
STANDIN
    chmod +x "$shards/test_shards"
    taskset -c 0 env TMPDIR="$work/tmp" "$runner" --tests-dir "$shards" >"$work/shards.log" 2>&1 ||
        { cat "$work/shards.log"; echo "run-tests started more shards than it may use processors"; exit 1; }
    echo "one shard under taskset -c 0"
else
    echo "taskset cannot pin here: not checked"
fi

echo "--- run-tests interrupted, inside each program in turn"
standins=$work/interrupted
mkdir "$standins"
mkfifo "$work/started"
exec 3<>"$work/started" # read and write: no open blocks, and no end is read
target=$work/target
# shellcheck source=scripts/runner_standins.sh
. "$(dirname "$0")/../scripts/runner_standins.sh"
make_standins "$standins" "$target" "$work/started"
# The runner runs with this in its environment, and so does everything it
# starts.
mark="MORV_INTERRUPTED=$$"
left() { runner_left "$mark"; }
# A signal ignored when this script started stays ignored in the runner,
# which then cannot trap it (a background job's INT): env resets them.
reset=()
env --default-signal=INT true 2>/dev/null && reset=(env "--default-signal=INT,TERM")
# The shells that run the runner: the system's sh, and busybox's with its
# own tools alone, as on the boards.
shells=(sh)
if command -v busybox >/dev/null; then
    tools=$work/busybox-bin
    mkdir "$tools"
    for applet in $(busybox --list); do ln -s "$(command -v busybox)" "$tools/$applet"; done
    shells+=(busybox)
fi
interrupt() { # SHELL SIGNAL PROGRAM (empty: at once) SHARDS-IT-STARTS
    local shell=$1 signal=$2 program=$3 shards=$4 status=0 pid pids shard
    local what="$shell, SIG$signal in ${program:-the runner, at once}"
    echo "$program" >"$target"
    local command=(sh "$runner")
    [ "$shell" = busybox ] && command=(env PATH="$tools" "$tools/sh" "$runner")
    # With job control, so that the runner does not start with SIGINT
    # ignored, as a background command of a script otherwise would.  It
    # says so on the FIFO just before its exec: until this shell's fork has
    # made its own exec, a signal would run this shell's EXIT trap there.
    set -m
    env "$mark" TMPDIR="$work/tmp" "${reset[@]}" sh -c 'echo "$$" >"$0" && exec "$@"' \
        "$work/started" "${command[@]}" --tests-dir "$standins" --jobs 2 >"$work/interrupted.log" 2>&1 &
    pid=$!
    set +m
    # Generous, and still a bound: a runner that never starts them fails.
    for ((shard = 0; shard <= shards; shard++)); do
        read -r -t 120 -u 3 _ || {
            cat "$work/interrupted.log"
            [ "$shard" = 0 ] && echo "$what: the runner did not start within 120 s"
            [ "$shard" = 0 ] || echo "$what: shard $shard of $shards did not start within 120 s"
            exit 1
        }
    done
    kill -s "$signal" "$pid"
    wait "$pid" || status=$?
    case "$signal:$status" in
    INT:130 | TERM:143) ;;
    *) cat "$work/interrupted.log"; echo "$what: run-tests exited $status"; exit 1 ;;
    esac
    # The runner waits until everything it started has ended: nothing may
    # run once it has exited.
    pids=$(left)
    if [ -n "$pids" ]; then
        ps -o pid,ppid,pgid,stat,args -p "$(echo $pids | tr ' ' ',')" 2>/dev/null || true
        # shellcheck disable=SC2086 # one word a process
        kill -KILL $pids 2>/dev/null || true
        echo "$what: left running:" $pids
        exit 1
    fi
    [ -z "$(ls -A "$work/tmp")" ] || { echo "$what: left its directory:"; ls -A "$work/tmp"; exit 1; }
    echo "$what: exit $status, nothing left"
}
for shell in "${shells[@]}"; do
    for signal in INT TERM; do
        interrupt "$shell" "$signal" "" 0
        interrupt "$shell" "$signal" test_a_shards 2
        interrupt "$shell" "$signal" test_b_orphans 2
        interrupt "$shell" "$signal" test_c_tool_ignores 1
    done
done
