#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite on real ARM kernels, one emulated board per architecture:
#   armhf  the device: a Cortex-A9 (qemu-system-arm -M vexpress-a9) with
#          Debian's armmp kernel, flash from nandsim, an eMMC on the PL181
#          SD host, and the musl builds' programs beside the glibc ones;
#   arm64  the next board: a Cortex-A53 (qemu-system-aarch64 -M virt) with
#          Debian's arm64 kernel, an eMMC on an SDHCI PCI host; that kernel
#          has no raw NAND, so the flash tests skip there.
# Each board's image is built from packages only: Debian's kernel and
# userland of its architecture (with every shell the escaping proof uses),
# and the project's library, morvutil and tests packages of its preset,
# unpacked with dpkg; its init runs the installed runner, run-tests, as a
# team would on its own board.  Only the musl builds' programs are copied
# from their build trees.
#
#   scripts/device-test.sh [BOARD...]         every test program of each board
#                                             (default: armhf arm64), then a
#                                             second boot, without the SD card,
#                                             into systemd, which runs the
#                                             service tests as three units
#   scripts/device-test.sh --run [--board B] PROG [ARGS]
#                                             boot, run one program as root,
#                                             print its output, return its status
#
# Reads top to bottom: describe, build, fetch, unpack, lay out, boot,
# collect.  Every package comes through apt-get from the machine's Debian
# sources (each board's architecture must be a dpkg architecture); images
# are cached under build/device/BOARD.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=${MORV_DEVICE_TIMEOUT:-600} # seconds a boot may take, tests included
step=start
trap 'echo "device test: stopped at step \"$step\"${board:+ of board $board}" >&2' ERR

mode=suite
boards=()
if [ "${1:-}" = --run ]; then
    mode=run
    shift
    boards=(armhf)
    if [ "${1:-}" = --board ]; then boards=("$2"); shift 2; fi
    [ $# -ge 1 ] || { echo "usage: $0 --run [--board BOARD] PROGRAM [ARGS...]" >&2; exit 2; }
else
    boards=("$@")
    [ ${#boards[@]} -gt 0 ] || boards=(armhf arm64)
fi
for tool in apt-get dpkg-deb cpio; do
    command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done

say() { echo "=== device $board: $*"; }

# --- describe: what differs between boards, and nothing else ----------------
describe() { # BOARD
    case "$1" in
    armhf)
        triplet=arm-linux-gnueabihf kernel_meta=linux-image-armmp
        # The board's sound chip gets a silent backend of its own: without
        # one, QEMU probes every audio module and warns of each one missing.
        qemu=(qemu-system-arm -M vexpress-a9 -audiodev "none,id=snd0" -global pl041.audiodev=snd0)
        dtb=vexpress-v2p-ca9.dtb
        # Module path below drivers/, then its parameters; loaded in this order.
        modules=("mtd/nand/raw/nandsim.ko parts=8,8,16" "mmc/host/armmmci.ko")
        sd_card() { echo "-drive if=sd,file=$1,format=raw"; }
        flash=1 musl=build/armhf-musl
        ;;
    arm64)
        triplet=aarch64-linux-gnu kernel_meta=linux-image-arm64
        qemu=(qemu-system-aarch64 -M virt -cpu cortex-a53 -nic none)
        dtb=""
        # The package has no modules.dep: the order comes from each module's
        # depends= (sdhci-pci needs sdhci and cqhci).  mtd gives /proc/mtd.
        modules=("mtd/mtd.ko" "mmc/host/cqhci.ko" "mmc/host/sdhci.ko" "mmc/host/sdhci-pci.ko")
        # "card", not "sd0": QEMU names its own SD drives so.
        sd_card() { echo "-device sdhci-pci -device sd-card,drive=card -drive id=card,if=none,file=$1,format=raw"; }
        flash=0 musl=""
        ;;
    *) echo "unknown board $1 (armhf or arm64)" >&2; exit 2 ;;
    esac
    build=build/$1 cache=build/device/$1
    command -v "${qemu[0]}" >/dev/null || { echo "${qemu[0]} not installed (apt-get install qemu-system-arm)" >&2; exit 1; }
}

prepare() { # BOARD: builds the image of the board in $cache
    describe "$1"

    # --- build: the board's preset, its programs and packages ---------------
    step=build
    if [ ! -x "$build/tests/test_dispatch" ]; then
        cmake --preset "$1" >/dev/null
        cmake --build --preset "$1"
    fi
    # Only this build's packages: an earlier version's would be unpacked too.
    rm -f "$build"/packages/*.deb
    cmake --build --preset "$1" --target deb >/dev/null

    # --- fetch: Debian's kernel and userland of the architecture ------------
    step=fetch
    mkdir -p "$cache/debs"
    kernel=$(apt-cache depends "$kernel_meta:$1" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
    [ -n "$kernel" ] || { echo "cannot resolve $kernel_meta:$1 (dpkg --add-architecture $1; apt-get update)" >&2; exit 1; }
    # What the tests package depends on, and the shells it recommends (zsh
    # runs without zsh-common's functions, which sh emulation never loads).
    packages=("$kernel" busybox-static libc6 libc-bin libgcc-s1 libstdc++6 strace dash bash libtinfo6
              mksh zsh libcap2 yash posh ksh93u+m
              # systemd as PID 1 for the second boot, with the libraries it
              # links (its Depends: mount, PAM's debconf: not needed to boot).
              systemd libsystemd-shared libsystemd0 libacl1 libapparmor1 libargon2-1 libaudit1
              libcap-ng0 libblkid1 libcrypt1 libcryptsetup12 libdevmapper1.02.1 libfdisk1 libffi8
              libgcrypt20 libgpg-error0 libip4tc2 libjson-c5 libkmod2 liblz4-1 liblzma5 libmount1
              libp11-kit0 libpam0g libpcre2-8-0 libseccomp2 libselinux1 libssl3 libudev1 libuuid1
              libzstd1 zlib1g)
    [ -z "$musl" ] || packages+=(musl)
    # In one apt-get call: each call spends seconds reading the package lists.
    missing=()
    for p in "${packages[@]}"; do
        ls "$cache/debs/${p}_"*"_$1.deb" >/dev/null 2>&1 || missing+=("$p:$1")
    done
    if [ ${#missing[@]} -gt 0 ] && ! (cd "$cache/debs" && apt-get download -q "${missing[@]}") >"$cache/download.log" 2>&1; then
        cat "$cache/download.log" >&2
        echo "cannot download the packages of the $1 image" >&2
        exit 1
    fi

    # --- unpack: the root file system, as an image builder lays it out ------
    step=unpack
    root=$cache/root
    rm -rf "$root"
    mkdir -p "$root"/{proc,sys,dev,tmp,opt/morv,lib/modules,etc}
    for p in "${packages[@]:1}"; do dpkg-deb -x "$cache/debs/${p}_"*"_$1.deb" "$root"; done
    # update-alternatives' link, which the unpacked ksh93u+m has not made.
    ln -sf ksh93 "$root/bin/ksh"
    # The project's packages through dpkg itself, into the image's own
    # database; every package they depend on must be in the image.
    ours=("$build"/packages/libmorv-lib-utility1_*"_$1.deb" "$build"/packages/morvutil_*"_$1.deb"
          "$build"/packages/libmorv-lib-utility-tests_*"_$1.deb")
    for deb in "${ours[@]}"; do
        [ -f "$deb" ] || { echo "no package $deb: build the $1 preset with its tests" >&2; exit 1; }
        for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *\([^ ]*\).*/\1/'); do
            case " ${packages[*]} libmorv-lib-utility1 morvutil " in
            *" $dep "*) ;;
            *) echo "the $1 image lacks $dep, which $(basename "$deb") depends on" >&2; exit 1 ;;
            esac
        done
    done
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    # (dpkg's own architecture is the build machine's, hence the force.)
    dpkg --root="$root" --force-not-root --force-architecture --unpack "${ours[@]}" \
        >"$cache/dpkg.log" 2>&1 || { cat "$cache/dpkg.log" >&2; exit 1; }
    # The escaping proof's multibyte locales, made for the target where its
    # C library looks for them: locale data is read in the target's byte
    # order, little-endian like the build machine's on both boards: made
    # once for both.
    locales=build/device/locales
    if [ ! -e "$locales/.made" ]; then
        rm -rf "$locales"
        bash tests/make_locales.sh "$locales" >&2
    fi
    mkdir -p "$root/usr/lib/locale"
    cp -r "$locales/." "$root/usr/lib/locale/"
    if [ ! -d "$cache/kernel" ]; then
        dpkg-deb -x "$cache/debs/${kernel}_"*"_$1.deb" "$cache/kernel.tmp"
        mv "$cache/kernel.tmp" "$cache/kernel"
    fi
    release=${kernel#linux-image-}
    : >"$root/etc/morv-modules"
    for m in "${modules[@]}"; do
        cp "$cache/kernel/lib/modules/$release/kernel/drivers/${m%% *}" "$root/lib/modules/"
        echo "${m##*/}" >>"$root/etc/morv-modules"
    done
    printf 'triplet=%s\nflash=%s\n' "$triplet" "$flash" >"$root/etc/morv-board"

    # --- lay out: test programs, the init, the SD card -----------------------
    step=layout
    if [ "$mode" = run ]; then
        mkdir -p "$root/opt/run"
        cp "$program" "$root/opt/run/"
        printf '%s\n' "/opt/run/$(basename "$program")" "${run_args[@]}" >"$root/etc/morv-run"
    else
        # The musl builds' own programs, on musl's loader from its package.
        if [ -n "$musl" ] && [ ! -x "$musl/examples/morvutil" ]; then
            say "musl programs left out: build the ${musl#build/} preset first (cmake --workflow --preset ${musl#build/})"
            [ "${MORV_REQUIRE_ALL:-0}" != 1 ] || exit 1
        elif [ -n "$musl" ]; then
            # As in the build tree, where their run path finds the library.
            mkdir -p "$root/opt/morv/musl/examples" "$root/opt/morv/musl/tests"
            cp "$musl/examples/morvutil" "$root/opt/morv/musl/examples/"
            cp "$musl/tests/test_c_tool" "$root/opt/morv/musl/tests/"
            cp -L "$musl/libmorv_lib_utility.so.1" "$root/opt/morv/musl/"
        fi
        # Debug info only makes the image larger and its unpacking slower.
        if command -v "$triplet-strip" >/dev/null && [ -d "$root/opt/morv/musl" ]; then
            find "$root/opt/morv/musl" -type f -perm -u+x -exec "$triplet-strip" {} +
        fi
    fi
    cp scripts/device-init.sh "$root/init"
    chmod 755 "$root/init"
    # The systemd boot: its units, their helper, the capability unit's
    # user, and what the services write to (the busybox boot mounts a
    # tmpfs on /tmp; under systemd both stay directories of the root).
    mkdir -p "$root/etc/systemd/system" "$root/sbin" "$root/var/tmp"
    chmod 1777 "$root/tmp" "$root/var/tmp"
    cp scripts/device-units/* "$root/etc/systemd/system/"
    cp scripts/device-unit.sh "$root/sbin/morv-unit"
    cp scripts/device-interrupt.sh "$root/sbin/morv-interrupt"
    cp scripts/runner_standins.sh "$root/sbin/runner_standins.sh"
    chmod 755 "$root/sbin/morv-unit" "$root/sbin/morv-interrupt"
    # Empty, as image builders leave it: an id per boot, and no first-boot
    # preset of every unit, which costs the armhf board 10 s.
    : >"$root/etc/machine-id"
    printf 'root:x:0:0:root:/root:/bin/sh\nmorv:x:4242:4242:watchdog:/nonexistent:/bin/false\n' \
        >"$root/etc/passwd"
    printf 'root:x:0:\nmorv:x:4242:\n' >"$root/etc/group"
    # No card in this boot: its plain unit also proves the probe's 0.  The
    # programs whose answers a service's sandbox changes; the churn row's
    # 300 rounds, which no sandbox changes, run in the busybox boot only.
    printf 'MORV_DEVICE_EMMC=0\nMORV_DEVICE_FLASH=%s\nMORV_UNIT_TESTS=%s\nGTEST_FILTER=%s\n' "$flash" \
        "test_device test_process_lookup test_process_handles" \
        "-ProcessHandles.UnderChurnEachHandleIsAProcessOfTheName" >"$root/etc/morv-units.env"
    # The image has no fstab, crypttab, getty or SysV scripts: generators
    # would only cost the boot seconds.  Documentation only makes it larger.
    rm -rf "$root/lib/systemd/system-generators" "$root/usr/share/doc" "$root/usr/share/man" \
        "$root/usr/share/locale"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$cache/initrd.gz"
    truncate -s 16M "$cache/sd.img"
}

# --- boot --------------------------------------------------------------------
# One emulated core per host core (the boards have at most 4).
cpus=$(nproc)
[ "$cpus" -le 4 ] || cpus=4
boot() { # MODE LOG [sd]
    local -a extra=()
    # systemd as PID 1, straight from the initramfs: without
    # /etc/initrd-release it boots as a system, into the tests' target.
    local init="rdinit=/init morv_mode=$1"
    [ "$1" != systemd ] || init="rdinit=/lib/systemd/systemd systemd.unit=morv-tests.target"
    # shellcheck disable=SC2207 # the card's words
    [ "${3:-}" = sd ] && extra=($(sd_card "$cache/sd.img"))
    [ -z "$dtb" ] || extra+=(-dtb "$cache/kernel/usr/lib/linux-image-$release/$dtb")
    timeout "$limit" "${qemu[@]}" -smp "$cpus" -m 1024 \
        -kernel "$cache/kernel/boot/vmlinuz-$release" -initrd "$cache/initrd.gz" "${extra[@]}" \
        -append "console=ttyAMA0 panic=-1 quiet $init" \
        -nographic -no-reboot -monitor none -serial stdio </dev/null |
        sed -u 's/\r$//' | tee "$2"
}
# The systemd boot's console: journald puts each unit's lines under its
# identifier ("[  12.3] morv-plain[271]: PASS: ..."), made "plain: PASS: ...".
units_log() {
    sed -u -E 's/^\[ *[0-9]+\.[0-9]+\] morv-([a-z]+)\[[0-9]+\]: /\1: /'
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
    board=${boards[0]}
    program=$1
    shift
    run_args=("$@")
    prepare "$board"
    step=boot
    boot run "$cache/run.log" sd >/dev/null
    finished "$cache/run.log"
    sed -n '/^MORV-OUTPUT-BEGIN$/,/^MORV-OUTPUT-END$/p' "$cache/run.log" | sed '1d;$d'
    exit "$(sed -n 's/^MORV-EXIT \([0-9]*\)$/\1/p' "$cache/run.log")"
fi

summary=()
any_failed=0
for board in "${boards[@]}"; do
    made=$(date +%s)
    prepare "$board"
    made=$(($(date +%s) - made))
    step=boot
    say "booting with the eMMC$([ "$flash" = 1 ] && echo " and flash") ($(du -h "$cache/initrd.gz" | cut -f1) initrd, $(du -sh "$root" | cut -f1) unpacked, made in $made s)"
    start=$(date +%s)
    boot suite "$cache/suite.log" sd | grep -E '^(MORV-|FAIL: |SKIP: |# )' -A1 | grep -v '^--$' || true
    finished "$cache/suite.log"
    suite_seconds=$(($(date +%s) - start))
    # The second boot: systemd, no SD card, the tests as services.
    step="systemd boot without the SD card"
    boot systemd "$cache/systemd.log" | units_log | grep -E '^([a-z]+: )?(MORV-|FAIL: |SKIP: |# )' -A1 |
        grep -v '^--$' || true
    finished "$cache/systemd.log"
    elapsed=$(($(date +%s) - start))

    # --- collect -----------------------------------------------------------
    step=collect
    passed=0 failed=0 skipped=0
    while read -r _ name rc p f s _; do
        p=${p#passed=} f=${f#failed=} s=${s#skipped=} rc=${rc#rc=}
        # A program that failed without saying how many (a crash) counts once.
        if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; echo "failed: $name (exit $rc)"; fi
        passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    done < <(grep -h '^MORV-RESULT ' "$cache/suite.log")

    # Each unit: run-tests' closing line, and how systemd saw it end.
    units=""
    while read -r unit result counts; do
        # shellcheck disable=SC2086 # the counts are words
        set -- $counts
        if [ "$result" != result=success ] || [ $# -ne 6 ]; then
            echo "failed: unit $unit ($result${counts:+, $counts})"
            failed=$((failed + 1))
        fi
        passed=$((passed + ${1:-0})) failed=$((failed + ${3:-0})) skipped=$((skipped + ${5:-0}))
        units="$units${units:+, }$unit ${1:-0}/${3:-0}/${5:-0}"
    done < <(units_log <"$cache/systemd.log" | awk '
                  /^[a-z]+: / { unit = substr($1, 1, length($1) - 1); sub(/^[a-z]+: /, "") }
                  unit != "" && / passed, [0-9]+ failed, [0-9]+ skipped$/ { counts[unit] = $0 }
                  unit != "" && /^MORV-UNIT-END / { print unit, $3, counts[unit] }
                  { unit = "" }')
    for unit in plain hardened capability; do
        case ", $units" in *", $unit "*) ;; *) echo "the $unit unit did not run"; failed=$((failed + 1)) ;; esac
    done

    # What ctest runs on the host that needs the host itself (its compilers,
    # cmake, binutils, dpkg, lintian): named here, counted as skipped.
    host_only=$(ctest --test-dir "$build" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p' |
        grep -vE '\.|^(c_tool|c_tool_static|morvutil_static|morvutil_cpp|syscall_budget_.*)$' || true)
    for t in $host_only; do
        echo "skipped on the device: $t (needs the host's compilers, cmake, binutils or dpkg)"
        skipped=$((skipped + 1))
    done

    # The service conditions, counted apart: they must run, not skip, here.
    count() { grep -c "^$1: test_service " "$cache/suite.log" || true; }
    service="$(count PASS) passed, $(count FAIL) failed, $(count SKIP) skipped"
    case "$service" in
    "" | "0 passed"*) echo "the service conditions did not run"; failed=$((failed + 1)) ;;
    esac

    uname=$(sed -n 's/^MORV-UNAME //p' "$cache/suite.log")
    say "kernel: $uname; init at $(sed -n 's/^MORV-BOOTED //p' "$cache/suite.log") s, first test at $(sed -n 's/^MORV-READY //p' "$cache/suite.log") s after power-on; systemd's setup done at $(sed -n 's/^MORV-BOOTED //p' "$cache/systemd.log") s; the busybox boot took $suite_seconds s, the systemd boot $((elapsed - suite_seconds)) s, on $cpus emulated cores"
    units_log <"$cache/systemd.log" | sed -n 's/^[a-z]*: MORV-SAW /saw: /p'
    line="$uname: $passed passed, $failed failed, $skipped skipped (service conditions: ${service:-none}; systemd units passed/failed/skipped: ${units:-none})"
    echo "$line"
    summary+=("$line")
    if [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then any_failed=1; fi
done
board=""
(IFS=';'; echo "=== device: ${summary[*]}" | sed 's/;/; /g')
[ "$any_failed" -eq 0 ]
