// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace morv_test {

// The emulator and its arguments that programs of this build run under
// (MORV_EMULATOR, set by ctest when cross-compiling); empty natively.
std::vector<std::string> emulator();

// Copies of a small real executable (sleep) under names unique to this test
// process, and processes started from them.  Every process is killed and
// reaped on destruction.
class programs {
  public:
    programs();
    ~programs();
    programs(const programs &) = delete;
    programs &operator=(const programs &) = delete;

    // A file name no other process runs: a stem unique to this process + suffix.
    std::string name(const std::string &suffix = "") const { return stem_ + suffix; }

    // Copies the executable to a file of that name; returns its path.
    std::string install(const std::string &file_name);

    // Starts it, and returns once its exe link names the path.
    pid_t start(const std::string &path);

  private:
    temp_tree dir_;
    std::string stem_;
    std::vector<pid_t> running_;
};

} // namespace morv_test
