#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The systemd boot's helper (scripts/device-units): the board's setup, and
# what each test unit reports around run-tests on the console.
#   device-unit.sh setup        busybox's applets, the flash and MMC drivers
#   device-unit.sh begin UNIT   what the library sees in the unit's sandbox
#   device-unit.sh end UNIT     how systemd saw the unit end
#   device-unit.sh done         the last unit: powers off

# Whether CAP_SYS_PTRACE (bit 19) is in the effective set.
ptrace() {
    digit=$(sed -n 's/^CapEff:[[:space:]]*[0-9a-f]*\([0-9a-f]\)[0-9a-f]\{4\}$/\1/p' /proc/self/status)
    case "$digit" in [89a-f]) echo yes ;; *) echo no ;; esac
}

# The flash and MMC device nodes in /dev.
nodes() {
    n=0
    for node in /dev/mtd* /dev/mmcblk*; do [ -e "$node" ] && n=$((n + 1)); done
    echo "$n"
}

case "$1" in
setup)
    /bin/busybox --install -s /bin
    while read -r module params; do
        # shellcheck disable=SC2086 # the parameters are words
        insmod "/lib/modules/$module" $params || echo "MORV-ERROR $module did not load"
    done </etc/morv-modules
    if [ "$MORV_DEVICE_EMMC" = 1 ]; then
        # The MMC host finds the card some time after its module loaded: waited for
        # by the clock (60 s; a loaded host runs the board slowly), not by a count
        # of looks.
        card_by=$(($(cut -d. -f1 /proc/uptime) + 60))
        until [ -e /sys/class/block/mmcblk0 ] || [ "$(cut -d. -f1 /proc/uptime)" -ge "$card_by" ]; do
            sleep 0.1
        done
    fi
    echo "MORV-BOOTED $(cut -d' ' -f1 /proc/uptime)"
    echo "MORV-UNAME $(uname -m)"
    ;;
begin)
    echo "MORV-UNIT $2"
    # The caller and its /proc, then each function's answer, through the
    # installed tool.
    # A dynamic user has no passwd entry: id prints its number for a name.
    user=$(id -un 2>/dev/null)
    [ "$user" != "$(id -u)" ] || user=-
    echo "MORV-SAW $2 uid=$(id -u) user=$user" \
        "proc=$(awk '$5 == "/proc" { print $NF }' /proc/self/mountinfo | tail -1)" \
        "processes=$(ls -d /proc/[0-9]* | wc -l)" \
        "ptrace=$(ptrace)"
    first=$(sed -n 's/^mtd[0-9]*: [^"]*\(".*"\)$/\1/p' /proc/mtd 2>/dev/null | head -1)
    pids=$(morvutil pidof systemd)
    found=$?
    # shellcheck disable=SC2086 # one word a process
    echo "MORV-SAW $2 pidof-systemd=$(echo $pids | tr ' ' ,)/exit=$found" \
        "proc-mtd=$([ -e /proc/mtd ] && echo listed || echo absent)" \
        "mtd-open=$([ -n "$first" ] && morvutil mtd "$first" 2>&1 | tr ' \n' '_ ' || echo none-listed)" \
        "emmc=$(morvutil emmc)" "dev-nodes=$(nodes)" \
        "sys-class-block=$(ls /sys/class/block | wc -l)" \
        "root-mount=$(awk '$5 == "/" { split($6, o, ","); m = o[1] } END { print m }' /proc/self/mountinfo)"
    ;;
end)
    echo "MORV-UNIT-END $2 result=${SERVICE_RESULT:-?} code=${EXIT_CODE:-?} status=${EXIT_STATUS:-?}"
    ;;
done)
    echo "MORV-DONE"
    poweroff -f
    ;;
esac
