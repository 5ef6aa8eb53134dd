#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every page passes mandoc's lint without a warning; every exported function
# has a page (or a link to one).
set -euo pipefail
man=$1
if ! command -v mandoc >/dev/null; then
    echo "mandoc not installed (apt-get install mandoc)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi
status=0
for page in "$man"/man1/*.1 "$man"/man3/*.3; do
    [ -L "$page" ] && continue
    mandoc -T lint -W warning "$page" || status=1
done
for fn in subcmd morv_lib_help morv_lib_find_pid_by_name fileRead mtd_open is_emmc_blk \
    morv_escape_parameter; do
    [ -e "$man/man3/$fn.3" ] || { echo "no page for $fn"; status=1; }
done
exit "$status"
