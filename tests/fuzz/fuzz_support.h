// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace morv_fuzz {

// A finding: say which rule broke, and let libFuzzer keep the input.
[[noreturn]] inline void fail(const char *why) {
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    (void)!write(STDERR_FILENO, "\n", 1);
    std::abort();
}

// The library's messages are not under test here; keep the run's log readable.
inline void silence_stdout() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
}

} // namespace morv_fuzz
