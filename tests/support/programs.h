// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace morv_test {

// The emulator and its arguments that programs of this build run under
// (MORV_EMULATOR, set by ctest when cross-compiling); empty natively.
std::vector<std::string> emulator();

struct program_run {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out; // everything it wrote to standard output
};

// How long a test waits for a process to start or change: long enough for a
// machine whose cores are all busy, and still a bound.
inline constexpr std::chrono::seconds patience{60};

// Whether done() became true within limit, asking about every millisecond:
// a wait bounded by time, never by a count of looks, which a loaded machine
// runs out of before anything happened.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = patience);

// Whether pid comes to run path (its exe link names it) within patience:
// posix_spawn may return before the exec (qemu-user turns its vfork into a
// fork), and the boards' kernels let the parent go a moment before the new
// link is in place.  False at once if it ends first.
bool runs(pid_t pid, const std::string &path);

// Runs argv (argv[0] looked up in PATH) to its end.
program_run run_program(const std::vector<std::string> &argv);

// Copies of a small real executable (sleep, unless told another one and the
// words that make it wait) under names unique to this test process, and
// processes started from them.  Every process is killed and reaped on
// destruction.
class programs {
  public:
    explicit programs(std::string executable = "/bin/sleep",
                      std::vector<std::string> args = {"60"});
    ~programs();
    programs(const programs &) = delete;
    programs &operator=(const programs &) = delete;

    // A file name no other process runs: a stem unique to this process + suffix.
    std::string name(const std::string &suffix = "") const { return stem_ + suffix; }

    // Copies the executable to that relative path (directories made as
    // needed); returns the copy's path.
    std::string install(const std::string &rel);

    // Starts it with that argv[0] (the executable's own name by default),
    // and returns once it runs the path (see runs()).
    pid_t start(const std::string &path, const std::string &argv0 = "");

  private:
    temp_tree dir_;
    std::string stem_;
    std::string executable_;
    std::vector<std::string> args_;
    std::vector<pid_t> running_;
};

} // namespace morv_test
