#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the probe under strace and checks the system calls one library call
# makes against its budget.
# Usage: check_syscalls.sh PROBE BUDGET [EMULATOR]
set -euo pipefail
probe=$1 budget=$2 emulator=${3:-}
if [ -n "$emulator" ]; then
    echo "skipped: under $emulator strace would count the emulator's own system calls"
    exit 77
fi
if ! command -v strace >/dev/null; then
    echo "strace not installed (apt-get install strace)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi

# One trace file per process: the parent reads the child's report while the
# child runs the call, and in a shared log its calls would fall between the
# child's markers.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
set +e
strace -ff -qq -o "$dir/trace" "$probe" "$budget"
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
    echo "skipped: the probe cannot chroot into its fixture tree here"
    exit 77
fi
[ "$rc" -eq 0 ] || { echo "probe failed with $rc"; cat "$dir"/trace.*; exit 1; }
log=$(grep -l 'write(-1, "BEGIN"' "$dir"/trace.* || true)
[ "$(wc -w <<<"$log")" -eq 1 ] || { echo "want the markers in exactly one process"; exit 1; }

# The calls between the markers, one per line: "name(arguments) = result".
calls=$(sed -n '/write(-1, "BEGIN"/,/write(-1, "END"/p' "$log" | sed '1d;$d')
names=$(sed -E 's/^([a-z0-9_]+)\(.*/\1/' <<<"$calls")
count() { grep -cE "^($1)\$" <<<"$names" || true; }
fail() { echo "budget exceeded: $1"; echo "--- calls:"; echo "$calls"; exit 1; }
# The library's own descriptors must not leak into a program another
# thread starts meanwhile.
cloexec() { # PATH
    grep -E "^openat\(AT_FDCWD, \"$1\"" <<<"$calls" | grep -vq O_CLOEXEC &&
        fail "open $1 with O_CLOEXEC"
    grep -qE "^openat\(AT_FDCWD, \"$1\"" <<<"$calls" || fail "no open of $1"
}

case "$budget" in
fileread)
    [ "$(tr '\n' ' ' <<<"$names")" = "openat read close " ] || fail "want exactly openat, read, close"
    cloexec '[^"]+'
    ;;
emmc)
    [ "$(wc -l <<<"$names")" -eq 1 ] || fail "want exactly one call"
    [ "$(count 'stat|stat64|newfstatat|fstatat64|statx')" -eq 1 ] || fail "want a stat-family call"
    ;;
findpid)
    # One readlink per numeric entry (11, 12, 13, 14), nothing else per process.
    # readlinkat where the architecture has no readlink (arm64).
    [ "$(count 'readlink|readlinkat')" -eq 4 ] || fail "want one readlink per numeric entry"
    cloexec /proc
    grep -E '"/proc/[^"]+"' <<<"$calls" | grep -vE '^readlink(at)?\((AT_FDCWD, )?"/proc/[0-9]+/exe"' |
        grep -vqE '^openat\(AT_FDCWD, "/proc", ' && fail "a per-process call other than readlink"
    others=$(grep -vcE '^(openat|getdents64|readlink|readlinkat|close|newfstatat|fstatat64|statx|fstat|fstat64|brk|mmap|mmap2)$' <<<"$names" || true)
    [ "$others" -eq 0 ] || fail "calls outside the directory scan"
    ;;
mtd)
    [ "$(grep -c '^openat(AT_FDCWD, "/proc/mtd"' <<<"$calls")" -eq 1 ] || fail "open the listing once"
    [ "$(grep -c '^openat(AT_FDCWD, "/dev/mtd3"' <<<"$calls")" -eq 1 ] || fail "open the device once"
    [ "$(grep -c '^openat' <<<"$calls")" -eq 2 ] || fail "no other opens"
    cloexec /proc/mtd
    # The small listing comes in one read (two when the match is not found
    # before the end), and is closed before the device is opened.
    listing_fd=$(sed -nE 's/^openat\(AT_FDCWD, "\/proc\/mtd".* = ([0-9]+)$/\1/p' <<<"$calls")
    [ "$(grep -cE "^read\\($listing_fd, " <<<"$calls")" -le 2 ] || fail "read the listing once"
    sed -n "/^close($listing_fd)/,\$p" <<<"$calls" | grep -q '^openat(AT_FDCWD, "/dev/mtd3"' ||
        fail "close the listing before opening the device"
    ;;
*) echo "unknown budget $budget"; exit 2 ;;
esac
echo "within budget ($budget):"
sed 's/^/  /' <<<"$calls"
