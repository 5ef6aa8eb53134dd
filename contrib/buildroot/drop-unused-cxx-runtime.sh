#!/bin/sh
# SPDX-License-Identifier: MIT
# A Buildroot post-build script: removes from the target the C++ run time
# that the toolchain copies there (libstdc++ with BR2_INSTALL_LIBSTDCPP,
# libatomic, libgomp with OpenMP) where no program or library of the target
# needs it.  libmorv_lib_utility is built with C++ but needs only the C
# library at run time, so a C++ toolchain alone puts them in the image.
#   BR2_ROOTFS_POST_BUILD_SCRIPT="$(BR2_EXTERNAL_MORV_PATH)/drop-unused-cxx-runtime.sh"
# A library that is only dlopen()ed names none of them: list what such a
# program needs in MORV_KEEP_LIBS (sonames, e.g. "libgomp.so.1").
set -eu
target=${1:?usage: drop-unused-cxx-runtime.sh TARGET_DIR}
keep=${MORV_KEEP_LIBS:-}

# Every soname that an ELF file of the target needs, one a line.
needed() {
    find "$target" -type f -size +0 ! -name '*.ko' | while read -r f; do
        head -c 4 "$f" | grep -q 'ELF' || continue
        readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
    done | sort -u
}

# A library that only the others need goes with them: repeat until none goes.
while :; do
    needs=$(needed)
    removed=0
    for lib in "$target"/lib/libstdc++.so.* "$target"/usr/lib/libstdc++.so.* \
        "$target"/lib/libatomic.so.* "$target"/usr/lib/libatomic.so.* \
        "$target"/lib/libgomp.so.* "$target"/usr/lib/libgomp.so.*; do
        [ -e "$lib" ] || [ -L "$lib" ] || continue
        soname=$(readelf -d "$lib" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
        [ -n "$soname" ] || soname=${lib##*/}
        if printf '%s\n' "$needs" | grep -qxF "$soname"; then
            continue
        fi
        case " $keep " in *" $soname "*) continue ;; esac
        echo "drop-unused-cxx-runtime: removing ${lib#"$target"} (nothing needs $soname)"
        rm -f "$lib"
        if [ -e "$lib" ] || [ -L "$lib" ]; then
            echo "drop-unused-cxx-runtime: cannot remove ${lib#"$target"}" >&2
            exit 1
        fi
        removed=1
    done
    [ "$removed" = 1 ] || break
done
