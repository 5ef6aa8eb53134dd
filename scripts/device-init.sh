#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the device image (scripts/device-test.sh): sets up the kernel's
# file systems, loads the flash simulator and the MMC host driver, runs the
# installed tests (run-tests) of its mode as root and reports on the
# console, then powers off.
# morv_mode comes from the kernel command line: suite or run.  (The
# image's other boot is systemd's: scripts/device-units.)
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
# The MMC host finds the card some time after its module loaded: waited for
# by the clock (60 s; a loaded host runs the board slowly), not by a count
# of looks.
card_by=$(($(cut -d. -f1 /proc/uptime) + 60))
until [ -e /sys/class/block/mmcblk0 ] || [ "$(cut -d. -f1 /proc/uptime)" -ge "$card_by" ]; do
    sleep 0.1
done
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

runner=/usr/libexec/morv_lib_utility/run-tests
# The installed runner, as a team runs it on its own board; its closing
# line ("N passed, M failed, K skipped") becomes this image's result line.
run_tests() { # NAME RUN-TESTS-ARGUMENTS...
    name=$1
    shift
    echo "MORV-STEP $name"
    began=$(now)
    # On the console as it comes, so that a hang shows where.
    { "$runner" --timeout 500 "$@" 2>&1; echo $? >"/tmp/$name.rc"; } | tee "/tmp/$name.out"
    rc=$(cat "/tmp/$name.rc")
    last=$(tail -n 1 "/tmp/$name.out")
    case "$last" in
    # shellcheck disable=SC2086 # the counts are words
    *" passed, "*" failed, "*" skipped") set -- $last ;;
    *) tail -n 40 "/tmp/$name.out"; set -- 0 - 1 - 0 ;; # it did not finish
    esac
    echo "MORV-RESULT $name rc=$rc passed=${1:-0} failed=${3:-0} skipped=${5:-0} seconds=$(since "$began")"
}

case "$morv_mode" in
suite)
    # CI's rule: what this image must have (every shell, every locale) fails
    # rather than skips when it is missing.
    export MORV_ROUNDS=100 MORV_DEVICE_EMMC=1 MORV_DEVICE_FLASH="$flash" MORV_REQUIRE_ALL=1
    if [ "$flash" = 1 ]; then
        # nandsim's partitions hold nothing: the write test may erase one.
        run_tests run-tests --write-flash "NAND simulator partition 3"
        # A board of another kind: the same flash, listed under a vendor's
        # names, and nobody saying what it is.  No test may fail there.
        awk 'NR == 1 { print; next } { sub(/"[^"]*"/, "\"vendor-" NR - 2 "\""); print }' \
            /proc/mtd >/tmp/other-mtd
        cat >/tmp/other-board <<EOF
#!/bin/sh
exec unshare -m sh -c 'mount --bind /tmp/other-mtd /proc/mtd && exec "\$0" "\$@"' $runner "\$@"
EOF
        chmod +x /tmp/other-board
        (runner=/tmp/other-board; unset MORV_DEVICE_FLASH; run_tests test_device_other_flash test_device)
    else
        run_tests run-tests
    fi
    # Interrupted, the runner leaves nothing of what it started, here too.
    plain runner_interrupted /sbin/morv-interrupt "$runner"
    # The musl builds, on musl's own loader: their library comes by their
    # run path, never from the glibc directories.
    if [ -d /opt/morv/musl ]; then
        (
            tests=/usr/libexec/morv_lib_utility/tests
            unset LD_LIBRARY_PATH
            plain c_tool_musl /opt/morv/musl/tests/test_c_tool
            # The glibc driver finds its libraries in the loader's own
            # multiarch directories.
            MORV_TOOL=/opt/morv/musl/examples/morvutil MORV_TOOL_BUILD_DIR=/opt/morv/musl \
                gtest morvutil_musl "$tests/test_morvutil"
        )
    fi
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
