// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <map>
#include <string>

// Outcomes of calls made in a child process, handed back as "key=value;"
// fields and compared as maps, so that a mismatch names its field.
namespace morv_test {

// Bytes as a readable string; ';' and '\' escaped so fields stay apart.
std::string shown(const char *bytes, std::size_t n);

// "ENOENT" for ENOENT, "0" for no error.
std::string errno_name(int err);

// "key=value;" fields, values unescaped only as far as needed to split them.
std::map<std::string, std::string> fields(const std::string &text);

} // namespace morv_test
