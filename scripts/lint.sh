#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formatting, clang-tidy and cppcheck; any finding fails.  Needs the
# compile commands of the default preset (configured here if missing).
set -euo pipefail
cd "$(dirname "$0")/.."

sources=(include/*.h include/morv/*.hpp include/morv/detail/*.hpp src/*.cpp src/*.h tests/*.cpp tests/*.c tests/support/*.cpp tests/support/*.h
         tests/fuzz/*.cpp tests/fuzz/*.h
         tests/install/consumer/*.cpp examples/*.c examples/*.cpp bench/*.cpp)
existing=()
for f in "${sources[@]}"; do [ -e "$f" ] && existing+=("$f"); done

echo "=== clang-format"
clang-format --dry-run -Werror "${existing[@]}"

echo "=== clang-tidy"
[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
clang-tidy --quiet -p build/default src/*.cpp
# The C++ layer, through the tool that uses it (stop: the handles' core).
clang-tidy --quiet -p build/default --header-filter='include/morv/.*' examples/morvutil.cpp \
    examples/morvutil_procs.cpp

echo "=== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
    --error-exitcode=1 --inline-suppr -q -I include src/*.cpp
cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
    --error-exitcode=1 --inline-suppr -q -I include include/morv/utility.hpp examples/morvutil.cpp \
    examples/morvutil_procs.cpp
echo "=== lint passed"
