#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the stripped size, the NEEDED entries and the newest glibc symbol
# version of a built library, with the build's own binutils.
# Usage: scripts/size.sh BUILD_DIR (default build/armhf)
set -euo pipefail
dir=${1:-build/armhf}
lib=$(ls -v "$dir"/libmorv_lib_utility.so.1.*.* | tail -1)
tool() { sed -n "s/^CMAKE_$1:FILEPATH=//p" "$dir/CMakeCache.txt"; }
strip=$(tool STRIP) readelf=$(tool READELF) objdump=$(tool OBJDUMP)
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$lib"
echo "$lib: $(stat -c %s "$stripped") bytes stripped"
"$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/NEEDED \1/p'
newest=$("$objdump" -T "$lib" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -1 || true)
echo "newest symbol version: ${newest:-none}"
