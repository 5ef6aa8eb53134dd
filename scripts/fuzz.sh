#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets and runs each for a bounded time from its
# checked-in seed corpus.  Fails on any finding.  MORV_FUZZ_SECONDS sets the
# time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${MORV_FUZZ_SECONDS:-60}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Relative paths: one target works inside a chroot and reaches them only so.
work=build/fuzz/run
rm -rf "$work"
# All targets at once: each is one process on one core, and the machine
# has more than one.
targets=()
for seeds in tests/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    targets+=("$target")
    echo "=== fuzz_$target for ${seconds}s"
    mkdir -p "$work/$target"
    (
        build/fuzz/tests/fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="build/fuzz/finding-$target-" "$work/$target" "$seeds" >"$work/$target.log" 2>&1
        echo $? >"$work/$target.status"
    ) &
done
wait
status=0
for target in "${targets[@]}"; do
    if [ "$(cat "$work/$target.status" 2>/dev/null)" != 0 ]; then
        tail -40 "$work/$target.log"
        echo "=== fuzz_$target FAILED; reproducer:" build/fuzz/finding-"$target"-*
        status=1
    else
        echo "=== fuzz_$target: $(grep -E "^stat::number_of_executed_units" "$work/$target.log" || true)"
    fi
done
exit "$status"
