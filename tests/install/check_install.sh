#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, then builds and runs a small C
# program and a small C++ one against the installed copy, once through
# find_package and once through pkg-config.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [TOOLCHAIN_FILE EMULATOR...]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
toolchain=${5:-}
shift $(( $# < 5 ? $# : 5 ))
emulator=("$@")

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libmorv_lib_utility.so.1' | head -1)")
for f in include/morv_lib_utility.h include/morv/{utility,result,dispatch,escape,process,storage}.hpp \
    include/morv/detail/{cxx17,pidfd}.hpp share/man/man3/subcmd.3.gz share/man/man1/morvutil.1.gz; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ "$(readlink "$libdir/libmorv_lib_utility.so")" = libmorv_lib_utility.so.1 ] ||
    { echo "development link missing"; exit 1; }

echo "--- find_package"
config_dir=$(dirname "$(find "$prefix" -name morv_lib_utilityConfig.cmake | head -1)")
args=(-S "$source/tests/install/consumer" -B "$prefix/consumer" -Dmorv_lib_utility_DIR="$config_dir")
# The cross toolchain file is told its target as the presets tell it.
if [ -n "$toolchain" ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMORV_TARGET_TRIPLE="$("$cc" -dumpmachine)")
fi
cmake "${args[@]}" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix/consumer/consumer"
LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix/consumer/consumer_cpp"
pc_dir=$(dirname "$(find "$prefix" -name morv_lib_utility.pc | head -1)")
if [ -e "$libdir/libmorv_lib_utility.a" ]; then
    echo "--- find_package, morv::utility_static"
    "${emulator[@]}" "$prefix/consumer/consumer_static"
    if readelf -d "$prefix/consumer/consumer_static" 2>/dev/null | grep -q NEEDED; then
        echo "the static consumer needs shared objects"; exit 1
    fi
    echo "--- pkg-config --static"
    # shellcheck disable=SC2046 # the flags are words
    "$cc" -std=c99 -Wall -Werror -static -o "$prefix/consumer_pc_static" \
        "$source/tests/install/consumer/consumer.c" \
        $(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --static --cflags --libs morv_lib_utility)
    "${emulator[@]}" "$prefix/consumer_pc_static"
fi

echo "--- pkg-config"
# The prefix differs from the configured one: the file finds it from its
# own place.
flags=$(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --cflags --libs morv_lib_utility)
case "$(realpath -m "$(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --variable=includedir morv_lib_utility)")" in
"$(realpath "$prefix")"/*) ;;
*) echo "pkg-config points outside the install prefix $prefix: $flags"; exit 1 ;;
esac
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -Wall -Werror -o "$prefix/consumer_pc" "$source/tests/install/consumer/consumer.c" $flags
LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix/consumer_pc"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -o "$prefix/consumer_cpp_pc" \
    "$source/tests/install/consumer/consumer.cpp" $flags
LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix/consumer_cpp_pc"
echo "installed copy works both ways"
