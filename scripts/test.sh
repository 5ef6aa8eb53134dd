#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite: native build, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the 32-bit ARM
# build under qemu-arm.
# A configuration whose tools are missing is skipped with its reason, unless
# MORV_REQUIRE_ALL=1 (CI sets it), where a skip is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
status=0
skip() {
    echo "=== SKIPPED $1: $2"
    if [ "${MORV_REQUIRE_ALL:-0}" = 1 ]; then status=1; fi
}
run() {
    echo "=== $1"
    cmake --workflow --preset "$1" || status=1
}

run default
run asan
run tsan
if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
    skip armhf "arm-linux-gnueabihf-g++ not installed (apt-get install g++-arm-linux-gnueabihf)"
elif ! command -v qemu-arm >/dev/null; then
    skip armhf "qemu-arm not installed (apt-get install qemu-user)"
else
    run armhf
fi

if [ "$status" -ne 0 ]; then echo "=== test suite FAILED"; else echo "=== test suite passed"; fi
exit "$status"
