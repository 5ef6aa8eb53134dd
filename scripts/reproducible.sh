#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release and armhf presets twice, from two clones in different
# directories, at different times and with different umasks, and checks that
# the library, morvutil and the .deb files (armhf's tests package too) are
# the same bytes; then that no build path is left in them (debug info included),
# that both architectures are hardened, and that the stripped armhf library
# stays within 16 KiB.
# diffoscope shows what differs when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
presets=(release)
if command -v arm-linux-gnueabihf-gcc >/dev/null && command -v qemu-arm >/dev/null; then
    presets+=(armhf)
elif [ "${MORV_REQUIRE_ALL:-0}" = 1 ]; then
    echo "the armhf cross compiler or qemu-arm is missing"; exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${MORV_KEEP:-}" ] && trap - EXIT
first=$work/one/src
second=$work/a-longer-second-place/src
git clone -q . "$first"
git clone -q . "$second"

# The tests package's bytes are the armhf build's to prove: the device's.
testing() { # PRESET
    [ "$1" = armhf ] && echo ON || echo OFF
}
build() { # CLONE PRESET UMASK
    (cd "$1" && umask "$3" &&
        cmake --preset "$2" -DBUILD_TESTING="$(testing "$2")" >/dev/null &&
        cmake --build --preset "$2" >/dev/null &&
        rm -f "build/$2"/packages/*.deb &&
        cmake --build --preset "$2" --target deb >/dev/null)
}
outputs() { # CLONE PRESET
    local b=$1/build/$2
    echo "$b"/libmorv_lib_utility.so.1.*.* "$b/examples/morvutil" "$b"/packages/*.deb
}

# scripts/test.sh has built the armhf preset in this checkout: from a clean
# tree of this commit, that build is the first one, made elsewhere and
# earlier; only its packages are made again (with this SOURCE_DATE_EPOCH).
reuse=""
if [ -f build/armhf/CMakeCache.txt ] && [ -z "$(git status --porcelain)" ]; then
    reuse=armhf
fi

status=0
for preset in "${presets[@]}"; do
    echo "=== $preset"
    first=$work/one/src
    if [ "$preset" = "$reuse" ]; then
        first=$PWD
        echo "the first build: this checkout's, $first/build/$preset"
    fi
    build "$first" "$preset" 022
    sleep 2
    build "$second" "$preset" 077
    read -ra one <<<"$(outputs "$first" "$preset")"
    read -ra two <<<"$(outputs "$second" "$preset")"
    for i in "${!one[@]}"; do
        name=${one[$i]#"$first/"}
        if cmp -s "${one[$i]}" "${two[$i]}"; then
            echo "same bytes: $name ($(sha256sum <"${one[$i]}" | cut -c1-16))"
        else
            echo "DIFFERENT: $name"
            status=1
            if command -v diffoscope >/dev/null; then
                diffoscope --text - "${one[$i]}" "${two[$i]}" | head -60 || true
            fi
        fi
    done

    # No build path in the built files, nor in what the packages install.  A
    # path is looked for as a directory ("/tmp/x/"): a test's own words may
    # hold the clone's name ("/tmp/x y").
    unpacked=$work/unpacked-$preset
    for deb in "$first/build/$preset"/packages/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
    if grep -rlaF -e "$work/" -e "$first/" "${one[@]:0:2}" "$unpacked"; then
        echo "a build path is left in the files above"; status=1
    else
        echo "no build path in the library, morvutil or the installed tree"
    fi

    bash tests/check_hardening.sh "${one[0]}" "${one[1]}" || status=1
    if [ "$preset" = armhf ]; then
        lib=$(find "$unpacked" -name 'libmorv_lib_utility.so.1.*.*')
        size=$(stat -c %s "$lib")
        echo "stripped armhf library: $size bytes; NEEDED:" \
            "$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
        [ "$size" -le 16384 ] || { echo "over 16 KiB"; status=1; }
    fi
done
if [ "$status" -ne 0 ]; then echo "=== reproducibility FAILED"; else echo "=== reproducible, hardened"; fi
exit "$status"
