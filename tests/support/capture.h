// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

namespace morv_test {

// Runs fn with descriptor 1 pointed at an in-memory file and returns every
// byte written to standard output meanwhile (stdio buffers flushed).
std::string capture_stdout(const std::function<void()> &fn);

// Number of descriptors open in this process, counted without opening one.
int open_descriptor_count();

} // namespace morv_test
