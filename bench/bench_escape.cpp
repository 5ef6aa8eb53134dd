// SPDX-License-Identifier: MIT
// The escaper beside the floor (memcpy of the same bytes) and a peer
// (GLib's g_shell_quote).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "escape_values.h"
#include "morv/utility.hpp"
#include "morv_lib_utility.h"

namespace {

using morv_bench::make_value;
using morv_bench::mix;

void escape_args(benchmark::internal::Benchmark *b) {
    for (int m : {mix::alnum, mix::punct, mix::utf8})
        for (int size : {16, 64, 4096})
            b->Args({m, size});
}

// The value a benchmark's arguments (mix, size) name.
std::string value_for(const benchmark::State &state) {
    return make_value(static_cast<mix>(state.range(0)), static_cast<std::size_t>(state.range(1)));
}

// Throughput in value bytes, and the mix's name.
void report(benchmark::State &state, std::size_t value_size) {
    static const char *const names[] = {"alnum", "punct", "utf8"};
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value_size));
    state.SetLabel(names[state.range(0)]);
}

void BM_escape(benchmark::State &state) {
    const std::string v = value_for(state);
    std::vector<char> dst(3 * v.size() + 4);
    for (auto _ : state) {
        morv_escape_parameter(v.c_str(), dst.data(), static_cast<int>(dst.size()));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, v.size());
}
BENCHMARK(BM_escape)->Apply(escape_args);

void BM_floor_memcpy(benchmark::State &state) {
    const std::string v = value_for(state);
    std::vector<char> dst(v.size() + 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), v.data(), v.size() + 1);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, v.size());
}
BENCHMARK(BM_floor_memcpy)->Apply(escape_args);

// The C++ layer's whole word, and what a C caller does for the same: size
// the buffer from strlen(), allocate it, escape.  The difference is the wrapper's cost.
void BM_cpp_escape(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        auto word = morv::escape(v);
        benchmark::DoNotOptimize(word->data());
    }
    report(state, v.size());
}
BENCHMARK(BM_cpp_escape)->Apply(escape_args);

void BM_escape_allocated(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        const std::size_t size = 3 * std::strlen(v.c_str()) + 4;
        char *dst = static_cast<char *>(std::malloc(size));
        morv_escape_parameter(v.c_str(), dst, static_cast<int>(size));
        benchmark::DoNotOptimize(dst);
        std::free(dst);
    }
    report(state, v.size());
}
BENCHMARK(BM_escape_allocated)->Apply(escape_args);

// The least a result<std::string> of the word can cost: the C caller's
// room as a zero-filled string (C++17 and C++20 have no other way to give
// a std::string its size), the C call, no check and no trim.
void BM_cpp_string_floor(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        morv::result<std::string> word = std::string(3 * v.size() + 3, '\0');
        morv_escape_parameter(v.c_str(), &(*word)[0], static_cast<int>(3 * v.size() + 4));
        benchmark::DoNotOptimize(word->data());
    }
    report(state, v.size());
}
BENCHMARK(BM_cpp_string_floor)->Apply(escape_args);

// The same floor with the word trimmed where the C function ended it: the
// least any correct std::string word costs, since its length is only known
// by reading the bytes just written.
void BM_cpp_trimmed_floor(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        morv::result<std::string> word = std::string(3 * v.size() + 3, '\0');
        morv_escape_parameter(v.c_str(), &(*word)[0], static_cast<int>(3 * v.size() + 4));
        word->erase(morv::detail::written_length(word->data(), v.size()));
        benchmark::DoNotOptimize(word->data());
    }
    report(state, v.size());
}
BENCHMARK(BM_cpp_trimmed_floor)->Apply(escape_args);

// A command line of a program and the value, and what a C caller does for
// the same: each word's room from strlen() (3 bytes a byte and 4, and one
// for the space after it), one allocation, each word escaped where the last
// one ended, that end found with strlen(), the length checked.
void BM_cpp_command_line(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        auto line = morv::command_line("echo", v);
        benchmark::DoNotOptimize(line->data());
    }
    report(state, v.size());
}
BENCHMARK(BM_cpp_command_line)->Apply(escape_args);

void BM_command_line_allocated(benchmark::State &state) {
    const std::string v = value_for(state);
    const char *const words[] = {"echo", v.c_str()};
    for (auto _ : state) {
        std::size_t lengths[2];
        std::size_t size = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            lengths[i] = std::strlen(words[i]);
            size += 3 * lengths[i] + 5;
        }
        char *line = static_cast<char *>(std::malloc(size));
        std::size_t at = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            if (i > 0)
                line[at++] = ' ';
            morv_escape_parameter(words[i], line + at, static_cast<int>(3 * lengths[i] + 4));
            at += std::strlen(line + at);
        }
        bool too_long = at > morv::max_command_line;
        benchmark::DoNotOptimize(too_long);
        benchmark::DoNotOptimize(line);
        std::free(line);
    }
    report(state, v.size());
}
BENCHMARK(BM_command_line_allocated)->Apply(escape_args);

void BM_peer_g_shell_quote(benchmark::State &state) {
    const std::string v = value_for(state);
    for (auto _ : state) {
        gchar *quoted = g_shell_quote(v.c_str());
        benchmark::DoNotOptimize(quoted);
        g_free(quoted);
    }
    report(state, v.size());
}
BENCHMARK(BM_peer_g_shell_quote)->Apply(escape_args);

} // namespace
