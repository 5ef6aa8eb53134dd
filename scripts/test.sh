#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite: native build, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the 32-bit ARM
# build under qemu-arm and on an emulated ARM board with a real ARM kernel,
# then the musl builds of both.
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

# The armhf programs again, on a real ARM kernel with flash and an eMMC:
# device-test.sh builds the image, whose init is scripts/device-init.sh.
if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
    skip device "arm-linux-gnueabihf-g++ not installed (apt-get install g++-arm-linux-gnueabihf)"
elif ! command -v qemu-system-arm >/dev/null || ! command -v cpio >/dev/null; then
    skip device "qemu-system-arm or cpio not installed (apt-get install qemu-system-arm cpio)"
else
    echo "=== device"
    bash scripts/device-test.sh || status=1
fi

# musl: the library, morvutil and the C tool test; morvutil's tests run from
# the glibc build above.
if [ ! -e /usr/lib/x86_64-linux-musl/musl-gcc.specs ]; then
    skip musl "musl-dev not installed (apt-get install musl-tools)"
else
    run musl
fi
if [ ! -e /usr/lib/arm-linux-musleabihf/musl-gcc.specs ]; then
    skip armhf-musl "musl-dev:armhf not installed (dpkg --add-architecture armhf; apt-get install musl-dev:armhf)"
elif ! command -v qemu-arm >/dev/null || ! command -v arm-linux-gnueabihf-gcc >/dev/null; then
    skip armhf-musl "the cross compiler or qemu-arm is not installed"
else
    run armhf-musl
fi

if [ "$status" -ne 0 ]; then echo "=== test suite FAILED"; else echo "=== test suite passed"; fi
exit "$status"
