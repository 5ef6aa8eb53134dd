// SPDX-License-Identifier: MIT
// Dispatch on a 64-row table to its last row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "morv_lib_utility.h"

namespace {

int handler(int argc, char **, void *) {
    return argc;
}

void BM_subcmd_last_of_64(benchmark::State &state) {
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back("command" + std::to_string(i));
    std::vector<subcmd_entry> table;
    // Rows keep pointers into names, so names must be full by now: growing it later could move the
    // strings and leave the rows dangling.
    for (const auto &n : names)
        table.push_back({n.c_str(), handler, nullptr, 0, "usage"});
    // subcmd gets no row count; the null name marks the table's end.
    table.push_back({nullptr, nullptr, nullptr, 0, nullptr});
    std::string tool = "tool", word = names.back();
    // The word is "command63", a copy, so its address differs from the row's name.
    char *argv[] = {tool.data(), word.data(), nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(subcmd(table.data(), 2, argv, nullptr));
}
BENCHMARK(BM_subcmd_last_of_64);

} // namespace
