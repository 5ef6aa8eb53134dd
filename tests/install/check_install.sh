#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, then builds and runs a small C
# program and a small C++ one against the installed copy, once through
# find_package and once through pkg-config, and statically through both
# where the build made the archive.  On the build machine, the README's own
# path too: a plain configure installed into a private prefix, found the way
# the README exports it, which must give the static archive as well; and a
# configure with the tests but without GoogleTest, which must name the
# packages to install.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [TOOLCHAIN_FILE EMULATOR...]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
toolchain=${5:-}
shift $(( $# < 5 ? $# : 5 ))
emulator=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds and runs the consumers against the install in PREFIX.  STATIC:
# "required" (the archive must be there) or "none" (the build made none).
# CMake finds the package through CMAKE_PREFIX_PATH when it is set, else
# through the config directory; pkg-config through PKG_CONFIG_PATH when it
# is set, else through the .pc file's directory.
consume() { # PREFIX STATIC
    local prefix=$1 static=$2 libdir pc_dir config_dir
    libdir=$(dirname "$(find "$prefix" -name 'libmorv_lib_utility.so.1' | head -1)")
    for f in include/morv_lib_utility.h include/morv/{utility,result,dispatch,escape,process,storage}.hpp \
        include/morv/detail/{cxx17,pidfd}.hpp share/man/man3/subcmd.3.gz share/man/man1/morvutil.1.gz; do
        [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
    [ "$(readlink "$libdir/libmorv_lib_utility.so")" = libmorv_lib_utility.so.1 ] ||
        { echo "development link missing"; exit 1; }
    if [ "$static" = required ] && [ ! -e "$libdir/libmorv_lib_utility.a" ]; then
        echo "not installed: the static archive $libdir/libmorv_lib_utility.a"; exit 1
    fi

    echo "--- find_package"
    local args=(-S "$source/tests/install/consumer" -B "$prefix.consumer"
                -DMORV_CONSUMER_STATIC="$([ "$static" = required ] && echo ON || echo OFF)")
    if [ -z "${CMAKE_PREFIX_PATH:-}" ]; then
        config_dir=$(dirname "$(find "$prefix" -name morv_lib_utilityConfig.cmake | head -1)")
        args+=(-Dmorv_lib_utility_DIR="$config_dir")
    fi
    # The cross toolchain file is told its target as the presets tell it.
    if [ -n "$toolchain" ]; then
        args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMORV_TARGET_TRIPLE="$("$cc" -dumpmachine)")
    fi
    cmake "${args[@]}" >/dev/null
    cmake --build "$prefix.consumer" >/dev/null
    LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix.consumer/consumer"
    LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix.consumer/consumer_cpp"
    local pkg_config=(pkg-config)
    if [ -z "${PKG_CONFIG_PATH:-}" ]; then
        pc_dir=$(dirname "$(find "$prefix" -name morv_lib_utility.pc | head -1)")
        pkg_config=(env PKG_CONFIG_LIBDIR="$pc_dir" pkg-config)
    fi
    if [ "$static" = required ]; then
        echo "--- find_package, morv::utility_static"
        "${emulator[@]}" "$prefix.consumer/consumer_static"
        if readelf -d "$prefix.consumer/consumer_static" 2>/dev/null | grep -q NEEDED; then
            echo "the static consumer needs shared objects"; exit 1
        fi
        echo "--- pkg-config --static"
        # shellcheck disable=SC2046 # the flags are words
        "$cc" -std=c99 -Wall -Werror -static -o "$prefix.consumer/pc_static" \
            "$source/tests/install/consumer/consumer.c" \
            $("${pkg_config[@]}" --static --cflags --libs morv_lib_utility)
        "${emulator[@]}" "$prefix.consumer/pc_static"
    fi

    echo "--- pkg-config"
    # The prefix differs from the configured one: the file finds it from its
    # own place.
    local flags
    flags=$("${pkg_config[@]}" --cflags --libs morv_lib_utility)
    case "$(realpath -m "$("${pkg_config[@]}" --variable=includedir morv_lib_utility)")" in
    "$(realpath "$prefix")"/*) ;;
    *) echo "pkg-config points outside the install prefix $prefix: $flags"; exit 1 ;;
    esac
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=c99 -Wall -Werror -o "$prefix.consumer/pc" "$source/tests/install/consumer/consumer.c" $flags
    LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix.consumer/pc"
    # shellcheck disable=SC2086 # the flags are words
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -o "$prefix.consumer/pc_cpp" \
        "$source/tests/install/consumer/consumer.cpp" $flags
    LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$prefix.consumer/pc_cpp"
}

echo "=== this build, installed into a temporary prefix"
static=none
grep -q '^MORV_BUILD_STATIC:BOOL=ON$' "$build/CMakeCache.txt" && static=required
cmake --install "$build" --prefix "$work/prefix" >/dev/null
consume "$work/prefix" "$static"
if [ "$static" = required ]; then
    echo "installed copy works both ways, shared and static"
else
    echo "installed copy works both ways (this build made no static archive)"
fi

# The README's path builds for this machine only.
[ -z "$toolchain" ] || exit 0

echo "=== the README's private prefix: a plain configure, the README's exports"
home=$work/home
mkdir "$home"
(
    export HOME=$home
    unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
    # As the README writes it, with this build's compilers.
    if ! { cmake -S "$source" -B "$work/private" -DCMAKE_INSTALL_PREFIX="$HOME/morv" -DBUILD_TESTING=OFF \
               -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" &&
           cmake --build "$work/private" -j "$(nproc)" &&
           cmake --install "$work/private"; } >"$work/private.log" 2>&1; then
        cat "$work/private.log"; echo "the README's private install failed"; exit 1
    fi
    export CMAKE_PREFIX_PATH="$HOME/morv"
    if [ -e /etc/debian_version ]; then
        PKG_CONFIG_PATH="$HOME/morv/lib/$("$cc" -dumpmachine)/pkgconfig"
    else
        PKG_CONFIG_PATH=$(dirname "$(find "$HOME/morv" -name morv_lib_utility.pc | head -1)")
    fi
    export PKG_CONFIG_PATH
    consume "$HOME/morv" required
)
echo "the README's private prefix gives the shared library and the static archive, both ways"

echo "=== a configure with the tests but without GoogleTest"
if cmake -S "$source" -B "$work/no-gtest" -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DMORV_GTEST_SOURCE_DIR=/nonexistent -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    >"$work/no-gtest.log" 2>&1; then
    echo "configured with the tests and no GoogleTest"; exit 1
fi
if ! grep -q 'libgtest-dev' "$work/no-gtest.log" || ! grep -q 'BUILD_TESTING=OFF' "$work/no-gtest.log"; then
    cat "$work/no-gtest.log"; echo "the configure did not name the package to install"; exit 1
fi
sed -n '/GoogleTest/,/^$/p' "$work/no-gtest.log" | head -5
echo "it names the packages to install, and the option to build without the tests"
