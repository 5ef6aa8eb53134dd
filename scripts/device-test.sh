#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite on a real 32-bit ARM kernel: an emulated Cortex-A9 board
# (qemu-system-arm -M vexpress-a9) with Debian's armhf kernel, flash from
# nandsim and an eMMC from an SD card image, and the library installed from
# the project's own armhf packages.
#
#   scripts/device-test.sh                    every armhf test program, then a
#                                             second short boot without the SD card
#   scripts/device-test.sh --run PROG [ARGS]  boot, run one armhf program as root,
#                                             print its output, return its status
#
# Reads top to bottom: build, fetch, unpack, lay out, boot, collect.  Every
# package comes through apt-get from the machine's Debian sources (armhf
# must be a dpkg architecture); the image is cached under build/device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/armhf
cache=build/device
limit=${MORV_DEVICE_TIMEOUT:-280} # seconds a boot may take, tests included
step=start
trap 'echo "device test: stopped at step \"$step\"" >&2' ERR

mode=suite
if [ "${1:-}" = --run ]; then
    [ $# -ge 2 ] || { echo "usage: $0 --run PROGRAM [ARGS...]" >&2; exit 2; }
    mode=run
    shift
fi
for tool in qemu-system-arm apt-get dpkg-deb cpio; do
    command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done

say() { echo "=== device: $*"; }

# --- build: the armhf preset's programs and packages ----------------------
step=build
if [ ! -x "$build/tests/test_dispatch" ]; then
    cmake --preset armhf >/dev/null
    cmake --build --preset armhf
fi
cmake --build --preset armhf --target deb >/dev/null

# --- fetch: Debian's armhf kernel and userland ----------------------------
step=fetch
mkdir -p "$cache/debs"
kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
[ -n "$kernel" ] || { echo "cannot resolve linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)" >&2; exit 1; }
packages=("$kernel" busybox-static libc6 libc-bin libgcc-s1 libstdc++6 strace dash bash libtinfo6)
for p in "${packages[@]}"; do
    if ! ls "$cache/debs/${p}_"*_armhf.deb >/dev/null 2>&1; then
        (cd "$cache/debs" && apt-get download -q "$p:armhf" >/dev/null 2>&1) ||
            { echo "cannot download package $p:armhf" >&2; exit 1; }
    fi
done

# --- unpack: the root file system, as an image builder lays it out ---------
step=unpack
root=$cache/root
rm -rf "$root"
mkdir -p "$root"/{proc,sys,dev,tmp,opt/morv/tests,lib/modules,etc}
for p in "${packages[@]:1}"; do dpkg-deb -x "$cache/debs/${p}_"*_armhf.deb "$root"; done
for deb in "$build"/packages/*_armhf.deb; do dpkg-deb -x "$deb" "$root"; done
if [ ! -d "$cache/kernel" ]; then
    dpkg-deb -x "$cache/debs/${kernel}_"*_armhf.deb "$cache/kernel.tmp"
    mv "$cache/kernel.tmp" "$cache/kernel"
fi
release=${kernel#linux-image-}
cp "$cache/kernel/lib/modules/$release/kernel/drivers/mtd/nand/raw/nandsim.ko" \
    "$cache/kernel/lib/modules/$release/kernel/drivers/mmc/host/armmmci.ko" "$root/lib/modules/"

# --- lay out: test programs, the init, the SD card -------------------------
step=layout
if [ "$mode" = run ]; then
    program=$1
    shift
    mkdir -p "$root/opt/run"
    cp "$program" "$root/opt/run/"
    printf '%s\n' "/opt/run/$(basename "$program")" "$@" >"$root/etc/morv-run"
else
    for t in "$build"/tests/test_* "$build/tests/syscall_probe"; do
        [ -x "$t" ] && [ -f "$t" ] && cp "$t" "$root/opt/morv/tests/"
    done
    cp tests/check_syscalls.sh "$root/opt/morv/tests/"
    cp "$build/examples/morvutil_static" "$root/opt/morv/" 2>/dev/null || true
    # Debug info only makes the image larger and its unpacking slower.
    if command -v arm-linux-gnueabihf-strip >/dev/null; then
        find "$root/opt/morv" -type f -perm -u+x ! -name '*.sh' -exec arm-linux-gnueabihf-strip {} +
    fi
fi
cp scripts/device-init.sh "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$cache/initrd.gz"
truncate -s 16M "$cache/sd.img"

# --- boot ------------------------------------------------------------------
# One emulated core per host core (the board has at most 4).
cpus=$(nproc)
[ "$cpus" -le 4 ] || cpus=4
boot() { # MODE LOG [SD]
    local -a drive=()
    [ "${3:-}" = sd ] && drive=(-drive "if=sd,file=$cache/sd.img,format=raw")
    QEMU_AUDIO_DRV=none timeout "$limit" qemu-system-arm -M vexpress-a9 -smp "$cpus" -m 1024 \
        -kernel "$cache/kernel/boot/vmlinuz-$release" \
        -dtb "$cache/kernel/usr/lib/linux-image-$release/vexpress-v2p-ca9.dtb" \
        -initrd "$cache/initrd.gz" "${drive[@]}" \
        -append "console=ttyAMA0 panic=-1 quiet rdinit=/init morv_mode=$1" \
        -nographic -no-reboot -monitor none -serial stdio </dev/null | sed -u 's/\r$//' | tee "$2"
}
finished() { # LOG
    if grep -q 'Kernel panic' "$1"; then echo "the kernel panicked" >&2; return 1; fi
    if ! grep -q '^MORV-BOOTED' "$1"; then echo "the kernel did not boot" >&2; return 1; fi
    if ! grep -q '^MORV-DONE' "$1"; then
        echo "did not finish in ${limit}s (a program hung?); last step: $(grep '^MORV-STEP' "$1" | tail -1)" >&2
        return 1
    fi
}

if [ "$mode" = run ]; then
    step=boot
    boot run "$cache/run.log" sd >/dev/null
    finished "$cache/run.log"
    sed -n '/^MORV-OUTPUT-BEGIN$/,/^MORV-OUTPUT-END$/p' "$cache/run.log" | sed '1d;$d'
    exit "$(sed -n 's/^MORV-EXIT \([0-9]*\)$/\1/p' "$cache/run.log")"
fi

step=boot
say "booting with flash and eMMC ($(du -h "$cache/initrd.gz" | cut -f1) initrd)"
start=$(date +%s)
boot suite "$cache/suite.log" sd | grep -E '^(MORV-|\[  FAILED|.*Skipped$|.*Failure$)' -A1 || true
finished "$cache/suite.log"
step="boot without the SD card"
boot emmc0 "$cache/emmc0.log" | grep -E '^MORV-RESULT' || true
finished "$cache/emmc0.log"
elapsed=$(($(date +%s) - start))

# --- collect ---------------------------------------------------------------
step=collect
passed=0 failed=0 skipped=0
while read -r _ name rc p f s _; do
    p=${p#passed=} f=${f#failed=} s=${s#skipped=} rc=${rc#rc=}
    # A program that failed without saying how many (a crash) counts once.
    if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; echo "failed: $name (exit $rc)"; fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done < <(grep -h '^MORV-RESULT ' "$cache/suite.log" "$cache/emmc0.log")

# What ctest runs on the host that needs the host itself (its compilers,
# cmake, binutils, dpkg, lintian): named here, counted as skipped.
host_only=$(ctest --test-dir "$build" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p' |
    grep -vE '\.|^(c_tool|c_tool_static|morvutil_static|syscall_budget_.*)$' || true)
for t in $host_only; do
    echo "skipped on the device: $t (needs the host's compilers, cmake, binutils or dpkg)"
    skipped=$((skipped + 1))
done

say "kernel: $(sed -n 's/^MORV-UNAME //p' "$cache/suite.log"); init at $(sed -n 's/^MORV-BOOTED //p' "$cache/suite.log") s, first test at $(sed -n 's/^MORV-READY //p' "$cache/suite.log") s after power-on; both boots took ${elapsed} s on $cpus emulated cores"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
