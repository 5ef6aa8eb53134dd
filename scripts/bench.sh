#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks (optimised build), then prints each one's
# ratio to its floor and peer.  Extra arguments go to the benchmark program,
# e.g. --benchmark_filter=escape.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset bench >/dev/null
cmake --build --preset bench
if [ "${1:-}" = --instructions ]; then
    # Instructions per value byte inside the escaper, from callgrind.
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    for mix in alnum punct utf8; do
        for size in 16 64 4096; do
            valgrind --tool=callgrind --callgrind-out-file="$out" \
                --toggle-collect=morv_escape_parameter \
                build/bench/bench/escape_instructions "$mix" "$size" 1000 >/dev/null 2>&1
            awk -v m="$mix" -v n="$size" '/^summary:/ { printf "%s %d B: %.2f per byte\n", m, n, $2 / (1000 * n) }' "$out"
        done
    done
    exit 0
fi
build/bench/bench/morv_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out=build/bench/results.json --benchmark_out_format=json "$@"
python3 bench/report.py build/bench/results.json
