// SPDX-License-Identifier: MIT
#include "programs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char **environ;

namespace morv_test {
namespace {

// posix_spawn may return before the exec (qemu-user turns its vfork into a
// fork), so wait until the exe link names the program.
void wait_for_exec(pid_t pid, const std::string &path) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    for (int tries = 0; tries < 1000; ++tries) {
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            return;
        usleep(5000);
    }
    ADD_FAILURE() << "process " << pid << " never ran " << path;
}

} // namespace

std::vector<std::string> emulator() {
    std::vector<std::string> words;
    if (const char *e = std::getenv("MORV_EMULATOR"); e != nullptr) {
        std::istringstream in(e);
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    return words;
}

programs::programs() : stem_("morvp" + std::to_string(getpid()) + "x") {}

programs::~programs() {
    for (pid_t p : running_)
        kill(p, SIGKILL);
    for (pid_t p : running_)
        waitpid(p, nullptr, 0);
}

std::string programs::install(const std::string &file_name) {
    const std::string path = dir_.path(file_name);
    std::error_code err;
    std::filesystem::copy_file("/bin/sleep", path, err);
    EXPECT_FALSE(err) << "copying /bin/sleep to " << path << ": " << err.message();
    return path;
}

pid_t programs::start(const std::string &path) {
    char arg0[] = "sleep";
    char arg1[] = "60";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    running_.push_back(pid);
    wait_for_exec(pid, path);
    return pid;
}

} // namespace morv_test
