// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace morv_test {

// Runs fn with descriptor 1 pointed at an in-memory file and returns every
// byte written to standard output meanwhile (stdio buffers flushed).
template <class Fn> std::string capture_stdout(Fn &&fn);

std::string capture_stdout_begin_end(void (*call)(void *), void *arg);

template <class Fn> std::string capture_stdout(Fn &&fn) {
    return capture_stdout_begin_end([](void *p) { (*static_cast<Fn *>(p))(); },
                                    const_cast<void *>(static_cast<const void *>(&fn)));
}

// Number of descriptors open in this process, counted without opening one.
int open_descriptor_count();

} // namespace morv_test
