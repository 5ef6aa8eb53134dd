#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks (optimised build), then prints each one's
# ratio to its floor and peer.  Extra arguments go to the benchmark program,
# e.g. --benchmark_filter=escape.
#   --instructions  instructions per byte inside the escaper, hardened and plain
#   --compare       the escaper hardened against plain: its code in both, and
#                   times from runs of the two builds taken in turn
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
builds=(bench)
case "${1:-}" in --instructions | --compare) builds+=(bench-plain) ;; esac
for preset in "${builds[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

# The escaper's machine code with addresses and PC-relative offsets left out,
# and the offset of its start within a 64-byte block.
escaper_code() {
    local listing
    listing=$(objdump -d --no-show-raw-insn "build/$1/libmorv_lib_utility.so.1" |
        awk '/<_ZN12_GLOBAL__N_112escape_value[^.>]*>:/ { on = 1 } on && /^$/ { exit } on')
    local start=${listing%% *}
    echo "starts at byte $((0x$start % 64)) of a 64-byte block"
    sed -e '1d' -e 's/^ *[0-9a-f]*://' -e 's/[0-9a-f]* <[^>]*>//' \
        -e 's/-\{0,1\}0x[0-9a-f]*(%rip)/(%rip)/' <<<"$listing"
}

case "${1:-}" in
--instructions)
    # Instructions per value byte inside the escaper, from callgrind.
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    for build in bench bench-plain; do
        for mix in alnum punct utf8; do
            for size in 16 64 4096; do
                valgrind --tool=callgrind --callgrind-out-file="$out" \
                    --toggle-collect=morv_escape_parameter \
                    "build/$build/bench/escape_instructions" "$mix" "$size" 1000 >/dev/null 2>&1
                awk -v b="$build" -v m="$mix" -v n="$size" \
                    '/^summary:/ { printf "%s %s %d B: %.2f per byte\n", b, m, n, $2 / (1000 * n) }' "$out"
            done
        done
    done
    ;;
--compare)
    shift
    if cmp -s <(escaper_code bench) <(escaper_code bench-plain); then
        echo "escaper code: the same instructions in both builds; $(escaper_code bench | head -1)"
    else
        echo "escaper code differs between the builds:"
        diff <(escaper_code bench) <(escaper_code bench-plain) || true
    fi
    # Other programs on a shared machine slow whole stretches of a run, so
    # the builds take turns, many times, and the least time of each counts.
    for round in $(seq "${ROUNDS:-8}"); do
        for build in bench bench-plain; do
            "build/$build/bench/morv_bench" --benchmark_filter="${1:-BM_escape/}" \
                --benchmark_repetitions=3 --benchmark_min_time=0.05 \
                --benchmark_format=json --benchmark_out="build/$build/compare-$round.json" \
                >/dev/null
        done
    done
    python3 bench/compare.py build/bench/compare-*.json -- build/bench-plain/compare-*.json
    ;;
*)
    build/bench/bench/morv_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out=build/bench/results.json --benchmark_out_format=json "$@"
    python3 bench/report.py build/bench/results.json
    ;;
esac
