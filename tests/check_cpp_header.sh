#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C++ headers in every consumer it promises to serve: C++17 and C++20,
# exceptions and RTTI on and off, each of the given compilers, with the
# strictest warnings a consumer may set, as errors.  Exits 77 (a skip) when a
# compiler is missing, 1 where MORV_REQUIRE_ALL=1.
# Each build is linked against LIBRARY and run (under the emulator words
# that follow EMULATOR=, when cross-compiling) as "alone help".
# Usage: check_cpp_header.sh SOURCE_DIR TARGET_TRIPLET LIBRARY [EMULATOR=WORDS] COMPILER...
set -euo pipefail
source=$1 triplet=$2 library=$3
shift 3
emulator=()
if [[ ${1:-} == EMULATOR=* ]]; then
    read -r -a emulator <<<"${1#EMULATOR=}"
    shift
fi
warnings=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
          -Wnon-virtual-dtor -Wcast-qual -Wundef -Werror)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0 built=0
for compiler in "$@"; do
    if ! command -v "$compiler" >/dev/null; then
        echo "SKIP: $compiler not installed (apt-get install clang)"
        [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
        exit 77
    fi
    target=()
    # clang is one compiler for every target; g++ is built for one.
    case "$compiler" in *clang*) target=(--target="$triplet") ;; esac
    for std in c++17 c++20; do
        for mode in "" "-fno-exceptions" "-fno-exceptions -fno-rtti"; do
            # shellcheck disable=SC2206 # the mode's flags are words
            flags=(-std="$std" $mode "${target[@]}" "${warnings[@]}")
            if ! "$compiler" "${flags[@]}" -I"$source/include" "$source/tests/cpp_api_alone.cpp" \
                -o "$work/alone" "$library" 2>"$work/log"; then
                echo "FAIL: $compiler ${flags[*]}"
                cat "$work/log"
                failed=1
            elif ! LD_LIBRARY_PATH="$(dirname "$library")" "${emulator[@]}" "$work/alone" help \
                >"$work/out" 2>&1 || ! grep -q '^Usage:' "$work/out"; then
                echo "FAIL: $compiler ${flags[*]}: built, but its run did not answer 0 with the usage"
                cat "$work/out"
                failed=1
            else
                echo "PASS: $compiler ${flags[*]}"
                built=$((built + 1))
            fi
        done
    done
    # Each header alone includes what it uses: once a compiler, in the
    # oldest language it serves, where the fewest headers come in by chance.
    target=()
    case "$compiler" in *clang*) target=(--target="$triplet") ;; esac
    for header in "$source"/include/morv/*.hpp "$source"/include/morv/detail/*.hpp; do
        name=morv/${header#"$source/include/morv/"}
        if ! printf '#include <%s>\nint main() { return 0; }\n' "$name" |
            "$compiler" -std=c++17 -fno-exceptions -fno-rtti "${target[@]}" "${warnings[@]}" \
                -I"$source/include" -x c++ -fsyntax-only - 2>"$work/log"; then
            echo "FAIL: $name alone: $compiler -std=c++17"
            cat "$work/log"
            failed=1
        fi
        # An older language stops at the one error that names the one it
        # needs: every error is the version check's own.
        if printf '#include <%s>\nint main() { return 0; }\n' "$name" |
            "$compiler" -std=c++14 "${target[@]}" -I"$source/include" -x c++ -fsyntax-only - \
                >"$work/log" 2>&1; then
            echo "FAIL: $name alone: $compiler -std=c++14 compiles"
            failed=1
        elif [ "$(grep -c 'error:' "$work/log")" != "$(grep -c '/morv/detail/cxx17\.hpp:[0-9:]* \(fatal \)\{0,1\}error:' "$work/log")" ] ||
            [ "$(grep -c '/morv/detail/cxx17\.hpp:[0-9:]* error: .*needs C++17' "$work/log")" != 1 ]; then
            echo "FAIL: $name alone: $compiler -std=c++14 does not stop at the version check alone"
            cat "$work/log"
            failed=1
        fi
    done
done
echo "$built builds linked and ran"
exit "$failed"
