#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The compile-fail table: every case of cpp_misuse.cpp must be refused by
# each compiler, as C++17 and C++20, for its own reason (a word of the
# diagnostic), and must build once its offending part is mended.  Exits 77
# (a skip) when a compiler is missing, 1 where MORV_REQUIRE_ALL=1.
# Usage: check_cpp_misuse.sh SOURCE_DIR TARGET_TRIPLET COMPILER...
set -euo pipefail
source=$1 triplet=$2
shift 2

# case  what the diagnostic must mention (an extended regular expression)
reasons=(
    [1]='deleted'
    [2]='nodiscard|unused|ignoring return'
    [3]='nodiscard|unused|ignoring return'
    [4]='conversion|convert'
    [5]='constant|constexpr'
    [6]='constant|constexpr'
    [7]='convert|conversion|initiali[sz]ation of reference'
    [8]='no matching|value_or'
    [9]='deleted'
    [10]='nodiscard|unused|ignoring return'
    [11]='deleted'
    [12]='holds a value'
    [13]='takes the state itself'
    [14]='deleted'
    [15]='no match|invalid operands|operator=='
    [16]='deleted'
    [17]='deleted'
    [18]='no match|invalid operands|operator=='
    [19]='no match|invalid operands|operator=='
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for compiler in "$@"; do
    if ! command -v "$compiler" >/dev/null; then
        echo "SKIP: $compiler not installed (apt-get install clang)"
        [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
        exit 77
    fi
done

flag_words="-fno-exceptions -Wall -Wextra -Wpedantic -Werror -I$source/include"
# The headers every case includes, parsed once a compiler and language: a
# precompiled prefix that each compile includes (GCC's .gch, clang's .pch;
# either compiler reads the headers themselves where it cannot use it).
grep '^#include' "$source/tests/cpp_misuse.cpp" >"$work/prefix.hpp"

# One line per compile, run two at a time per processor: name, then flags.
jobs=()
for compiler in "$@"; do
    target="" suffix=gch
    case "$compiler" in *clang*) target="--target=$triplet" suffix=pch ;; esac
    for std in c++17 c++20; do
        prefix=$work/$(basename "$compiler").$std
        mkdir -p "$prefix"
        cp "$work/prefix.hpp" "$prefix/"
        # shellcheck disable=SC2086 # the flags are words; the target may be empty
        "$compiler" -std="$std" $target $flag_words -x c++-header "$prefix/prefix.hpp" \
            -o "$prefix/prefix.hpp.$suffix" &
        # Every case mended, in one program; then each misuse alone.
        for c in 0 "${!reasons[@]}"; do
            misuse=1
            [ "$c" != 0 ] || misuse=0
            jobs+=("$compiler $std $c $misuse${target:+ $target}") # no trailing blank: xargs -L would join the next line
        done
    done
done

wait

compile() { # COMPILER STD CASE MISUSE [TARGET]
    local log="$work/$(basename "$1").$2.$3.$4.log"
    # shellcheck disable=SC2086 # the target flag may be empty
    if "$1" -std="$2" ${5:-} $flag_words -include "$work/$(basename "$1").$2/prefix.hpp" -fsyntax-only \
        -DMORV_CASE="$3" -DMORV_MISUSE="$4" "$source/tests/cpp_misuse.cpp" >"$log" 2>&1; then
        echo 0 >"$log.rc"
    else
        echo 1 >"$log.rc"
    fi
}
export -f compile
export work source flag_words # the source path has no blank: the jobs split the flags into words
printf "%s\n" "${jobs[@]}" | xargs -P "$(nproc)" -L 1 bash -c 'compile "$@"' _

failed=0 refused=0
for job in "${jobs[@]}"; do
    read -r compiler std c misuse _ <<<"$job"
    log="$work/$(basename "$compiler").$std.$c.$misuse.log"
    rc=$(cat "$log.rc")
    what="$compiler -std=$std case $c"
    if [ "$misuse" = 0 ]; then
        if [ "$rc" != 0 ]; then
            echo "FAIL: $compiler -std=$std: the mended cases do not build:"
            cat "$log"
            failed=1
        fi
    elif [ "$rc" = 0 ]; then
        echo "FAIL: $what compiles, and must not"
        failed=1
    elif ! grep -Eqi "${reasons[$c]}" "$log"; then
        echo "FAIL: $what is refused, but not for its reason (/${reasons[$c]}/):"
        cat "$log"
        failed=1
    else
        echo "PASS: $what refused"
        refused=$((refused + 1))
    fi
done
echo "$refused refusals"
exit "$failed"
