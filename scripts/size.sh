#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the stripped size and the NEEDED entries of a built library.
# Usage: scripts/size.sh BUILD_DIR (default build/armhf)
set -euo pipefail
dir=${1:-build/armhf}
lib=$(echo "$dir"/libmorv_lib_utility.so.1.*.*)
prefix=""
if readelf -h "$lib" | grep -q "Machine:.*ARM"; then prefix=arm-linux-gnueabihf-; fi
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"${prefix}strip" -o "$stripped" "$lib"
echo "$lib: $(stat -c %s "$stripped") bytes stripped"
"${prefix}readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/NEEDED \1/p'
