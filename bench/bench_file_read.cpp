// SPDX-License-Identifier: MIT
// fileRead of a /proc value beside the bare open, read and close.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "morv_lib_utility.h"

namespace {

constexpr const char *value = "/proc/sys/kernel/ostype";

void BM_fileRead(benchmark::State &state) {
    char buf[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(fileRead(value, buf, sizeof buf));
}
BENCHMARK(BM_fileRead);

void BM_floor_open_read_close(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
        const int fd = open(value, O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buf, sizeof buf - 1));
        close(fd);
    }
}
BENCHMARK(BM_floor_open_read_close);

} // namespace
