#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree with CPack and checks that each
# file sits in the right one: the library and the tool in the runtime
# package, everything needed only to build against it in the -dev package.
# Usage: check_packages.sh BUILD_DIR ARCH
set -euo pipefail
build=$1 arch=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
runtime=$(ls "$out"/libmorv-lib-utility1_*_"$arch".deb)
dev=$(ls "$out"/libmorv-lib-utility-dev_*_"$arch".deb)

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$'; }
expect() { # PACKAGE-CONTENTS REGEX WHAT
    grep -Eq "$2" <<<"$1" || { echo "missing from $3: $2"; echo "$1"; exit 1; }
}
refuse() {
    if grep -Eq "$2" <<<"$1"; then echo "must not be in $3: $2"; echo "$1"; exit 1; fi
}

r=$(contents "$runtime")
d=$(contents "$dev")
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1\.0\.0$' runtime
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1$' runtime
expect "$r" '^/usr/bin/morvutil$' runtime
expect "$r" '^/usr/share/man/man1/morvutil\.1' runtime
refuse "$r" '\.h$|libmorv_lib_utility\.so$|/cmake/|\.pc$|/man3/' runtime

expect "$d" '^/usr/include/morv_lib_utility\.h$' dev
expect "$d" '^/usr/lib/.*libmorv_lib_utility\.so$' dev
expect "$d" '/cmake/morv_lib_utility/morv_lib_utilityConfig\.cmake$' dev
expect "$d" '/cmake/morv_lib_utility/morv_lib_utilityConfigVersion\.cmake$' dev
expect "$d" '/pkgconfig/morv_lib_utility\.pc$' dev
for page in subcmd morv_lib_help morv_lib_find_pid_by_name fileRead mtd_open is_emmc_blk \
    morv_escape_parameter; do
    expect "$d" "^/usr/share/man/man3/$page\\.3" dev
done
refuse "$d" 'libmorv_lib_utility\.so\.1|/bin/' dev

dpkg-deb -f "$dev" Depends | grep -q "libmorv-lib-utility1 (= " || { echo "dev must depend on runtime"; exit 1; }
dpkg-deb -f "$runtime" Architecture | grep -qx "$arch"
echo "packages for $arch:"
echo "$r" | sed "s|^|  $(basename "$runtime"): |"
echo "$d" | sed "s|^|  $(basename "$dev"): |"
