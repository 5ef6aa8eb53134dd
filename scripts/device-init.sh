#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the device image (scripts/device-test.sh): sets up the kernel's
# file systems, loads the flash simulator and the MMC host driver, runs the
# programs of its mode as root and reports on the console, then powers off.
# morv_mode comes from the kernel command line: suite, emmc0 or run.
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
# The board: its triplet, and whether its kernel has a flash simulator.
. /etc/morv-board
export LD_LIBRARY_PATH=/lib/$triplet:/usr/lib/$triplet
export HOME=/root TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /root
now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
echo "MORV-BOOTED $(now)"

echo "MORV-STEP modules"
while read -r module params; do
    # shellcheck disable=SC2086 # the parameters are words
    insmod "/lib/modules/$module" $params || echo "MORV-ERROR $module did not load"
done </etc/morv-modules
if [ "$morv_mode" != emmc0 ]; then
    for _ in $(seq 50); do [ -e /sys/class/block/mmcblk0 ] && break; sleep 0.1; done
fi
echo "MORV-UNAME $(uname -m)"
echo "MORV-READY $(now)"

shards=$(nproc)

# Reports a program's counts on one line, MORV-RESULT NAME rc=N passed=N
# failed=N skipped=N seconds=T, after its skip reasons, and after its
# output when it failed.
result() { # NAME RC PASSED FAILED SKIPPED BEGAN OUTPUT-FILES...
    name=$1 rc=$2 p=$3 f=$4 s=$5 began=$6
    shift 6
    [ "$rc" != 0 ] && [ "$rc" != 77 ] && tail -n 60 "$@"
    cat "$@" | grep -A1 ': Skipped$' | grep -v '^--$' | sed 's/^/  /'
    echo "MORV-RESULT $name rc=$rc passed=$p failed=$f skipped=$s seconds=$(since "$began")"
}

# A GoogleTest program, split into one shard per processor run at once.
gtest() { # NAME PROGRAM [ARGS...]
    name=$1
    shift
    echo "MORV-STEP $name"
    began=$(now)
    i=0
    while [ "$i" -lt "$shards" ]; do
        (GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout 200 "$@" >"/tmp/$name.$i" 2>&1
         echo $? >"/tmp/$name.$i.rc") &
        i=$((i + 1))
    done
    wait
    rc=0 p=0 f=0 s=0
    for out in /tmp/"$name".[0-9]*; do
        case "$out" in *.rc) continue ;; esac
        r=$(cat "$out.rc")
        [ "$r" != 0 ] && rc=$r
        count() { sed -n "s/^\[  $1 *\] \([0-9]*\) tests*[,.].*/\1/p" "$out" | head -1; }
        p=$((p + $(count PASSED | grep . || echo 0)))
        f=$((f + $(count FAILED | grep . || echo 0)))
        s=$((s + $(count SKIPPED | grep . || echo 0)))
    done
    result "$name" "$rc" "$p" "$f" "$s" "$began" /tmp/"$name".[0-9]
}

# Any other program: exit 0 passes, 77 skips, anything else fails.
plain() { # NAME COMMAND...
    name=$1
    shift
    echo "MORV-STEP $name"
    began=$(now)
    timeout 200 "$@" >"/tmp/$name.out" 2>&1
    rc=$?
    case "$rc" in 0) set -- 1 0 0 ;; 77) set -- 0 0 1 ;; *) set -- 0 1 0 ;; esac
    result "$name" "$rc" "$1" "$2" "$3" "$began" "/tmp/$name.out"
}

tests=/opt/morv/tests
case "$morv_mode" in
suite)
    export MORV_ROUNDS=100 MORV_DEVICE_EMMC=1 MORV_DEVICE_FLASH="$flash"
    for t in "$tests"/test_*; do
        case "$t" in
        */test_c_tool*) plain "${t##*/}" "$t" ;;
        */test_morvutil)
            # The tool as installed from the package, the static one and the
            # one written with the C++ layer.
            MORV_TOOL=/usr/bin/morvutil MORV_TOOL_BUILD_DIR=/opt/morv gtest test_morvutil "$t"
            [ -x /opt/morv/morvutil_static ] && MORV_TOOL=/opt/morv/morvutil_static \
                MORV_TOOL_BUILD_DIR=/opt/morv gtest morvutil_static "$t"
            MORV_TOOL=/opt/morv/morvutil_cpp MORV_TOOL_BUILD_DIR=/opt/morv gtest morvutil_cpp "$t"
            ;;
        *) gtest "${t##*/}" "$t" ;;
        esac
    done
    for budget in fileread emmc findpid mtd; do
        plain "syscall_budget_$budget" bash "$tests/check_syscalls.sh" "$tests/syscall_probe" "$budget"
    done
    # The musl builds, on musl's own loader: their library comes by their
    # run path, never from the glibc directories.
    if [ -d /opt/morv/musl ]; then
        (
            unset LD_LIBRARY_PATH
            plain c_tool_musl /opt/morv/musl/tests/test_c_tool
            MORV_TOOL=/opt/morv/musl/examples/morvutil MORV_TOOL_BUILD_DIR=/opt/morv/musl \
                gtest morvutil_musl "$tests/test_morvutil"
        )
    fi
    ;;
emmc0)
    MORV_DEVICE_EMMC=0 MORV_DEVICE_FLASH="$flash" gtest test_device_without_sd \
        "$tests/test_device" --gtest_filter='DeviceEmmc.*:DeviceTool.*'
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
