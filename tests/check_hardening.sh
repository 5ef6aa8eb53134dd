#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# hardening-check on each file: stack protector, fortified calls, full RELRO,
# PIE for programs and, on x86-64, control-flow protection (which 32-bit ARM
# does not have).
# musl has no fortified functions: --nofortify leaves that check out.
# Usage: check_hardening.sh [--nofortify] FILE...
set -euo pipefail
options=(--nocfprotection)
if [ "${1:-}" = --nofortify ]; then options+=(--nofortify); shift; fi
if ! command -v hardening-check >/dev/null; then
    echo "hardening-check not installed (apt-get install devscripts)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi
status=0
for f in "$@"; do
    # Its control-flow check reads the linked CET property, which the C
    # library's start files of Debian 12 do not carry, so the property is
    # dropped from every program and library linked there; the code's own
    # landing pads show that -fcf-protection was used.
    report=$(hardening-check "${options[@]}" "$f" 2>/dev/null) || status=1
    echo "$report"
    if readelf -h "$f" | grep -q 'Machine:.*X86-64'; then
        pads=$(objdump -d "$f" | grep -c endbr64 || true)
        echo " Control flow protection: $pads landing pads (endbr64)"
        [ "$pads" -gt 0 ] || status=1
    fi
done
exit "$status"
