// SPDX-License-Identifier: MIT
// A fixed number of escaper calls on one of the benchmark's values, for
// counting instructions per byte under callgrind, where time means nothing
// (scripts/bench.sh --instructions).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "escape_values.h"
#include "morv_lib_utility.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s alnum|punct|utf8 SIZE CALLS\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const auto m = name == "alnum"   ? morv_bench::alnum
                   : name == "punct" ? morv_bench::punct
                                     : morv_bench::utf8;
    const std::string v = morv_bench::make_value(m, std::strtoul(argv[2], nullptr, 10));
    std::vector<char> dst(3 * v.size() + 4);
    const long calls = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < calls; ++i)
        morv_escape_parameter(v.c_str(), dst.data(), static_cast<int>(dst.size()));
    std::printf("%zu bytes, %ld calls\n", v.size(), calls);
    return dst[0] == 0;
}
