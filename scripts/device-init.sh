#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the device image (scripts/device-test.sh): sets up the kernel's
# file systems, loads the flash simulator and the MMC host driver, runs the
# programs of its mode as root and reports on the console, then powers off.
# morv_mode comes from the kernel command line: suite, emmc0 or run.
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
export LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf
export HOME=/root TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /root
echo "MORV-BOOTED $(cut -d' ' -f1 /proc/uptime)"

echo "MORV-STEP modules"
insmod /lib/modules/nandsim.ko parts=8,8,16 || echo "MORV-ERROR nandsim did not load"
insmod /lib/modules/armmmci.ko || echo "MORV-ERROR armmmci did not load"
if [ "$morv_mode" != emmc0 ]; then
    for _ in $(seq 50); do [ -e /sys/class/block/mmcblk0 ] && break; sleep 0.1; done
fi
echo "MORV-UNAME $(uname -m)"

# Runs a program, shows its output when it fails (and its skip reasons),
# and reports its counts: MORV-RESULT NAME rc=N passed=N failed=N skipped=N
# seconds=T.
report() {
    name=$1
    shift
    echo "MORV-STEP $name"
    began=$(cut -d' ' -f1 /proc/uptime)
    out=$(timeout 200 "$@" 2>&1)
    rc=$?
    took=$(awk -v a="$began" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }')
    count() { echo "$out" | sed -n "s/^\[  $1 *\] \([0-9]*\) tests*[,.].*/\1/p" | head -1; }
    p=$(count PASSED) f=$(count FAILED) s=$(count SKIPPED)
    case "$out" in *"[==========]"*) ;; *) # not a GoogleTest program
        p=0 f=0 s=0
        if [ "$rc" = 0 ]; then p=1; elif [ "$rc" = 77 ]; then s=1; else f=1; fi ;;
    esac
    [ "$rc" != 0 ] && [ "$rc" != 77 ] && echo "$out" | tail -60
    echo "$out" | grep -A1 ': Skipped$' | grep -v '^--$' | sed 's/^/  /'
    echo "MORV-RESULT $name rc=$rc passed=${p:-0} failed=${f:-0} skipped=${s:-0} seconds=$took"
}

tests=/opt/morv/tests
case "$morv_mode" in
suite)
    export MORV_ROUNDS=100 MORV_DEVICE_EMMC=1
    for t in "$tests"/test_*; do
        case "$t" in
        */test_c_tool*) report "${t##*/}" "$t" ;;
        */test_morvutil)
            # The tool as installed from the package, and the static one.
            MORV_TOOL=/usr/bin/morvutil MORV_TOOL_BUILD_DIR=/opt/morv report test_morvutil "$t"
            [ -x /opt/morv/morvutil_static ] && MORV_TOOL=/opt/morv/morvutil_static \
                MORV_TOOL_BUILD_DIR=/opt/morv report morvutil_static "$t"
            ;;
        *) report "${t##*/}" "$t" ;;
        esac
    done
    for budget in fileread emmc findpid mtd; do
        report "syscall_budget_$budget" bash "$tests/check_syscalls.sh" "$tests/syscall_probe" "$budget"
    done
    ;;
emmc0)
    MORV_DEVICE_EMMC=0 report test_device_without_sd "$tests/test_device" \
        --gtest_filter='DeviceEmmc.*:DeviceFlash.InstalledMorvutil*'
    ;;
run)
    set --
    while IFS= read -r word; do set -- "$@" "$word"; done </etc/morv-run
    echo "MORV-OUTPUT-BEGIN"
    "$@"
    rc=$?
    echo "MORV-OUTPUT-END"
    echo "MORV-EXIT $rc"
    ;;
esac
echo "MORV-DONE"
poweroff -f
