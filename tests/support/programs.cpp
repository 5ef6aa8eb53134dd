// SPDX-License-Identifier: MIT
#include "programs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

// Runs real programs for the tests, either once to the end with output captured, or as long-lived
// copies that a test can look up by name. A started process is polled through its /proc exe link
// until it runs the expected file, and its pid is kept so that the destructor can kill and reap
// it.
extern char **environ;

namespace morv_test {
namespace {

// The pointers borrow from words, which must outlive the result and stay unchanged while it is
// used.
std::vector<char *> argv_of(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool runs(pid_t pid, const std::string &path) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    bool ended = false;
    const bool named = eventually([&] {
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            return true;
        // An ended child is reaped here and stops the polling early; the return below then turns
        // that into false.
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        return ended;
    });
    return named && !ended;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before the clock is read, so even a zero limit gives one look.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(1000);
    }
}

std::vector<std::string> emulator() {
    std::vector<std::string> words;
    if (const char *e = std::getenv("MORV_EMULATOR"); e != nullptr) {
        std::istringstream in(e);
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    return words;
}

program_run run_program(const std::vector<std::string> &args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    // Made before the fork: another thread may hold the allocator's lock.
    std::vector<std::string> words = args;
    const std::vector<char *> argv = argv_of(words);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(out[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; 127 is the shell's status for a command not found.
        _exit(127);
    }
    close(out[1]);
    program_run r;
    r.out = read_all(out[0]);
    close(out[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    // A child ended by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

programs::programs(std::string executable, std::vector<std::string> args)
    : stem_("morvp" + std::to_string(getpid()) + "x"), executable_(std::move(executable)),
      args_(std::move(args)) {}

programs::~programs() {
    // All are signalled before the first wait, so they die side by side.
    for (pid_t p : running_)
        kill(p, SIGKILL);
    for (pid_t p : running_)
        waitpid(p, nullptr, 0);
}

std::string programs::install(const std::string &rel) {
    const std::string path = dir_.path(rel);
    std::error_code err;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), err);
    // This call overwrites err, so a directory that could not be made shows up as a failed copy.
    // An existing target is an error too, since no overwrite option is given.
    std::filesystem::copy_file(executable_, path, err);
    EXPECT_FALSE(err) << "copying " << executable_ << " to " << path << ": " << err.message();
    return path;
}

pid_t programs::start(const std::string &path, const std::string &argv0) {
    std::vector<std::string> words = {
        argv0.empty() ? std::filesystem::path(executable_).filename().string() : argv0};
    words.insert(words.end(), args_.begin(), args_.end());
    const std::vector<char *> argv = argv_of(words);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0);
    // Only a spawned pid is recorded, since kill with pid 0 would signal the test's own process
    // group. It is recorded before the check, so a process that fails it is still cleaned up.
    if (spawned == 0) {
        running_.push_back(pid);
        EXPECT_TRUE(runs(pid, path)) << "process " << pid << " did not come to run " << path;
    }
    return pid;
}

} // namespace morv_test
