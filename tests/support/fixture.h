// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

namespace morv_test {

// A temporary directory, removed with everything in it on destruction.
class temp_tree {
  public:
    temp_tree();
    // A tree at root, made here and left for the caller to remove.
    explicit temp_tree(std::string root);
    ~temp_tree();
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }

    // Parent directories are made as needed.
    void write(const std::string &rel, const std::string &content) const;
    void mkdir(const std::string &rel) const;
    void symlink(const std::string &rel, const std::string &target) const;

  private:
    std::string root_;
    bool owned_ = true;
};

// Everything that can still be read from fd, until its end.
std::string read_all(int fd);

// Creates or truncates path and writes text to it; aborts on failure.
void write_file(const std::string &path, const std::string &text);

// Enters a new user and mount namespace with the caller mapped to root, so
// that chroot() is allowed; false, and why, where the kernel refuses.
bool enter_user_namespace(std::string &why);

struct chroot_result {
    bool ran = false;        // false: the child could not enter the tree
    std::string skip_reason; // why, when it did not run
    std::string output;      // what body returned
};

// Forks a child that chroot()s into root (as root, or inside a new user and
// mount namespace otherwise), runs body there and hands its text back.
chroot_result run_in_chroot(const std::string &root, const std::function<std::string()> &body);

} // namespace morv_test

// Skips the calling test when the child could not enter its tree.
#define MORV_REQUIRE_CHROOT(result)                                                                \
    if (!(result).ran)                                                                             \
    GTEST_SKIP() << (result).skip_reason
