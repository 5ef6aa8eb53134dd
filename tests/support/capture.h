// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morv_test {

// Runs fn with descriptor 1 pointed at an in-memory file and returns every
// byte written to standard output meanwhile (stdio buffers flushed).
std::string capture_stdout(const std::function<void()> &fn);

// One line of subcmd's listing of these names: 25-byte columns, 100
// characters and a line feed.
std::string listing_line(const std::vector<std::string> &names);

// Number of descriptors open in this process, counted without opening one.
int open_descriptor_count();

} // namespace morv_test
