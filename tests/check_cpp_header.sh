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

for compiler in "$@"; do
    if ! command -v "$compiler" >/dev/null; then
        echo "SKIP: $compiler not installed (apt-get install clang)"
        [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
        exit 77
    fi
done

# One line a check, run on every processor at once: its number, its kind,
# the compiler, then the language and mode (a build) or the header (alone).
jobs=()
for compiler in "$@"; do
    for std in c++17 c++20; do
        for mode in "" "-fno-exceptions" "-fno-exceptions -fno-rtti"; do
            jobs+=("build $compiler $std${mode:+ $mode}") # no trailing blank: xargs -L would join the next line
        done
    done
    for header in "$source"/include/morv/*.hpp "$source"/include/morv/detail/*.hpp; do
        jobs+=("alone $compiler morv/${header#"$source/include/morv/"}")
    done
done

# Prints the check's lines; its file .rc says 0 (passed) or 1.
check() { # N build COMPILER STD [MODE...] | N alone COMPILER HEADER
    local out=$work/$1 kind=$2 compiler=$3
    shift 3
    local target=()
    # clang is one compiler for every target; g++ is built for one.
    case "$compiler" in *clang*) target=(--target="$triplet") ;; esac
    local rc=1
    if [ "$kind" = build ]; then
        local flags=(-std="$1" "${@:2}" "${target[@]}" "${warnings[@]}")
        if ! "$compiler" "${flags[@]}" -I"$source/include" "$source/tests/cpp_api_alone.cpp" \
            -o "$out.alone" "$library" 2>"$out.log"; then
            echo "FAIL: $compiler ${flags[*]}"
            cat "$out.log"
        elif ! LD_LIBRARY_PATH="$(dirname "$library")" "${emulator[@]}" "$out.alone" help \
            >"$out.run" 2>&1 || ! grep -q '^Usage:' "$out.run"; then
            echo "FAIL: $compiler ${flags[*]}: built, but its run did not answer 0 with the usage"
            cat "$out.run"
        else
            echo "PASS: $compiler ${flags[*]}"
            rc=0
        fi
        echo "$rc" >"$out.rc"
        return
    fi
    # Each header alone includes what it uses, in the oldest language it
    # serves, where the fewest headers come in by chance.
    local name=$1
    rc=0
    if ! printf '#include <%s>\nint main() { return 0; }\n' "$name" |
        "$compiler" -std=c++17 -fno-exceptions -fno-rtti "${target[@]}" "${warnings[@]}" \
            -I"$source/include" -x c++ -fsyntax-only - 2>"$out.log"; then
        echo "FAIL: $name alone: $compiler -std=c++17"
        cat "$out.log"
        rc=1
    fi
    # An older language stops at the one error that names the one it
    # needs: every error is the version check's own.
    if printf '#include <%s>\nint main() { return 0; }\n' "$name" |
        "$compiler" -std=c++14 "${target[@]}" -I"$source/include" -x c++ -fsyntax-only - \
            >"$out.log" 2>&1; then
        echo "FAIL: $name alone: $compiler -std=c++14 compiles"
        rc=1
    elif [ "$(grep -c 'error:' "$out.log")" != "$(grep -c '/morv/detail/cxx17\.hpp:[0-9:]* \(fatal \)\{0,1\}error:' "$out.log")" ] ||
        [ "$(grep -c '/morv/detail/cxx17\.hpp:[0-9:]* error: .*needs C++17' "$out.log")" != 1 ]; then
        echo "FAIL: $name alone: $compiler -std=c++14 does not stop at the version check alone"
        cat "$out.log"
        rc=1
    fi
    echo "$rc" >"$out.rc"
}
export -f check
export work source triplet library
export warnings_words="${warnings[*]}" emulator_words="${emulator[*]}"
# Arrays do not cross into the jobs: each gets them back from words.
for i in "${!jobs[@]}"; do echo "$i ${jobs[$i]}"; done |
    xargs -P "$(nproc)" -L 1 bash -c \
        'read -r -a warnings <<<"$warnings_words"; read -r -a emulator <<<"$emulator_words"
         check "$@" >"$work/$1.out"' _

failed=0 built=0
for i in "${!jobs[@]}"; do
    job=${jobs[$i]} out=$work/$i
    cat "$out.out"
    rc=$(cat "$out.rc" 2>/dev/null || echo 1)
    [ "$rc" = 0 ] || failed=1
    case "$job" in build\ *) [ "$rc" = 0 ] && built=$((built + 1)) ;; esac
done
echo "$built builds linked and ran"
exit "$failed"
