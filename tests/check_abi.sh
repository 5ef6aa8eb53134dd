#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the built library with the committed ABI baseline of its
# architecture.  Any change to an existing function or type fails (abidiff
# calls a changed parameter type merely a "change"); new functions do not.
# With --update, rewrites the baseline instead.
# Usage: check_abi.sh LIBRARY BASELINE [--update]
set -euo pipefail
lib=$1 baseline=$2
if ! command -v abidiff >/dev/null; then
    echo "abigail-tools not installed (apt-get install abigail-tools)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi

if [ "${3:-}" = --update ]; then
    abidw --no-corpus-path --no-comp-dir-path --short-locs --out-file "$baseline" "$lib"
    echo "wrote $baseline"
    exit 0
fi
[ -f "$baseline" ] || { echo "no baseline $baseline; see docs/maintaining.md on updating it"; exit 1; }

set +e
abidiff --no-added-syms "$baseline" "$lib"
rc=$?
set -e
# abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 incompatible.
if (( rc != 0 )); then
    echo "ABI check FAILED (abidiff status $rc): see docs/maintaining.md on changing the ABI"
    exit 1
fi
echo "ABI unchanged against $(basename "$baseline")"
