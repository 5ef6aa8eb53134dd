#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a glibc build's test_morvutil against another build's morvutil (the
# musl builds have no GoogleTest of their own).  Without that driver the
# test skips and names the build to make first; with MORV_REQUIRE_ALL=1 it
# fails instead.
# Usage: run_tool_test.sh DRIVER [ENV=VALUE...]
set -euo pipefail
driver=$1
shift
if [ ! -x "$driver" ]; then
    echo "no glibc test driver at $driver: build it first (cmake --workflow --preset default)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi
exec env "$@" "$driver"
