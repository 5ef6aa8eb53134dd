// SPDX-License-Identifier: MIT
#include "programs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

extern char **environ;

namespace morv_test {
namespace {

// posix_spawn may return before the exec (qemu-user turns its vfork into a
// fork), so wait for the exec itself: the child holds the write end of a
// close-on-exec pipe, which the exec closes.  The kernel sets the new exe
// link before it closes those descriptors.
void wait_for_exec(pid_t pid, int ran, const std::string &path) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {ran, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        char byte = 0;
        if (ready > 0 && read(ran, &byte, 1) == 0)
            break;
        if (ready == 0) {
            ADD_FAILURE() << "process " << pid << " did not run " << path << " within "
                          << patience.count() << " s";
            return;
        }
    }
    // The exec has begun; its link names the file once the new program is
    // in place (the boards' kernels are seen to close the pipe a moment
    // before that), so look until it does, for a generous time.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const bool named = eventually([&] {
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        return n > 0 && std::string(target, static_cast<std::size_t>(n)) == path;
    });
    if (!named)
        ADD_FAILURE() << "process " << pid << " ended before it ran " << path;
}

std::vector<char *> argv_of(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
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
        _exit(127);
    }
    close(out[1]);
    program_run r;
    r.out = read_all(out[0]);
    close(out[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

programs::programs(std::string executable, std::vector<std::string> args)
    : stem_("morvp" + std::to_string(getpid()) + "x"), executable_(std::move(executable)),
      args_(std::move(args)) {}

programs::~programs() {
    for (pid_t p : running_)
        kill(p, SIGKILL);
    for (pid_t p : running_)
        waitpid(p, nullptr, 0);
}

std::string programs::install(const std::string &rel) {
    const std::string path = dir_.path(rel);
    std::error_code err;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), err);
    std::filesystem::copy_file(executable_, path, err);
    EXPECT_FALSE(err) << "copying " << executable_ << " to " << path << ": " << err.message();
    return path;
}

pid_t programs::start(const std::string &path, const std::string &argv0) {
    std::vector<std::string> words = {
        argv0.empty() ? std::filesystem::path(executable_).filename().string() : argv0};
    words.insert(words.end(), args_.begin(), args_.end());
    const std::vector<char *> argv = argv_of(words);
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0)
        std::abort();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    close(ran[1]);
    EXPECT_EQ(spawned, 0);
    if (spawned == 0) {
        running_.push_back(pid);
        wait_for_exec(pid, ran[0], path);
    }
    close(ran[0]);
    return pid;
}

} // namespace morv_test
