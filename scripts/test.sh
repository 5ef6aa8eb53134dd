#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite: native build, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the 32-bit ARM
# build and the armel, arm64 and s390x builds under user-mode QEMU, the musl
# builds, then the armhf and arm64 programs on emulated boards with real ARM
# kernels.
# A configuration whose tools are missing is skipped with its reason, unless
# MORV_REQUIRE_ALL=1 (CI sets it), where a skip is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
status=0
records=() # what scripts/summarize.py makes the closing lines of
skip() {
    echo "=== SKIPPED $1: $2"
    records+=("skipped:$1:$2")
    if [ "${MORV_REQUIRE_ALL:-0}" = 1 ]; then status=1; fi
}
run() { # PRESET [CTEST-EXCLUDE-REGEX]
    echo "=== $1"
    local start=$SECONDS
    # A result file of an earlier run must not stand for this one.
    rm -f "build/$1/test-results.xml"
    if [ -z "${2:-}" ]; then
        cmake --workflow --preset "$1" || status=1
    else
        { cmake --preset "$1" && cmake --build --preset "$1" && ctest --preset "$1" -E "$2"; } || status=1
    fi
    records+=("ctest:$1:$((SECONDS - start)):build/$1/test-results.xml")
}

# The boards that the device stage below boots, which run every test program
# of their preset again on a real kernel, as user-mode QEMU runs them here.
boards=()
for board in "armhf arm-linux-gnueabihf qemu-system-arm" "arm64 aarch64-linux-gnu qemu-system-aarch64"; do
    read -r name triplet qemu <<<"$board"
    if command -v "$triplet-g++" >/dev/null && command -v "$qemu" >/dev/null && command -v cpio >/dev/null; then
        boards+=("$name")
    fi
done
# What a board runs (every GoogleTest case, and the tool and budget checks):
# under user-mode QEMU its preset runs only the rest, the checks that need
# the build machine (packages, ABI, install, run paths).
on_board='\.|^(c_tool|c_tool_static|morvutil_static|morvutil_cpp|syscall_budget_.*)$'
board_exclude() { # PRESET
    case " ${boards[*]} " in *" $1 "*) echo "$on_board" ;; esac
}

# A cross preset: its compiler and user-mode QEMU, or a skip naming them.
cross() { # PRESET TRIPLET QEMU DEBIAN-COMPILER-PACKAGE
    if ! command -v "$2-g++" >/dev/null; then
        skip "$1" "$2-g++ not installed (apt-get install $4)"
    elif ! command -v "$3" >/dev/null; then
        skip "$1" "$3 not installed (apt-get install qemu-user)"
    else
        run "$1" "$(board_exclude "$1")"
    fi
}

run default
run asan
run tsan
cross armhf arm-linux-gnueabihf qemu-arm g++-arm-linux-gnueabihf
# The boards before and after the device, and a big-endian target.
cross armel arm-linux-gnueabi qemu-arm g++-arm-linux-gnueabi
cross arm64 aarch64-linux-gnu qemu-aarch64 g++-aarch64-linux-gnu
cross s390x s390x-linux-gnu qemu-s390x g++-s390x-linux-gnu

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

# The ARM programs again, on real ARM kernels with an eMMC (and flash on the
# device): device-test.sh builds an image per board, whose init is
# scripts/device-init.sh.
for board in "armhf arm-linux-gnueabihf qemu-system-arm" "arm64 aarch64-linux-gnu qemu-system-aarch64"; do
    read -r name triplet qemu <<<"$board"
    if ! command -v "$triplet-g++" >/dev/null; then
        skip "device $name" "$triplet-g++ not installed (apt-get install g++-$triplet)"
    elif ! command -v "$qemu" >/dev/null || ! command -v cpio >/dev/null; then
        skip "device $name" "$qemu or cpio not installed (apt-get install qemu-system-arm cpio)"
    fi
done
if [ ${#boards[@]} -gt 0 ]; then
    echo "=== device: ${boards[*]}"
    mkdir -p build/device
    start=$SECONDS
    bash scripts/device-test.sh "${boards[@]}" 2>&1 | tee build/device/stage.log || status=1
    records+=("device:device ${boards[*]}:$((SECONDS - start)):build/device/stage.log")
fi

echo
python3 scripts/summarize.py "${records[@]}" || status=1
if [ "$status" -ne 0 ]; then echo "=== test suite FAILED"; else echo "=== test suite passed"; fi
exit "$status"
