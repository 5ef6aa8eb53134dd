// SPDX-License-Identifier: MIT
// Makes one library call between two marker system calls, for strace to
// count what lies between them: write(-1, "BEGIN") ... write(-1, "END").
// Fixed system paths come from a fixture tree the probe chroots into.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fixture.h"
#include "morv_lib_utility.h"

namespace {

void marker(const char *text) {
    (void)!write(-1, text, std::strlen(text));
}

int run(const std::string &mode) {
    if (mode == "fileread") {
        char buf[64];
        marker("BEGIN");
        (void)fileRead("/proc/value", buf, sizeof buf);
        marker("END");
    } else if (mode == "emmc") {
        marker("BEGIN");
        (void)is_emmc_blk();
        marker("END");
    } else if (mode == "findpid") {
        int pids[9];
        int count = 0;
        marker("BEGIN");
        (void)morv_lib_find_pid_by_name("foo", pids, 8, &count);
        marker("END");
        return count == 2 ? 0 : 3;
    } else if (mode == "mtd") {
        marker("BEGIN");
        const int fd = mtd_open("firmware", O_RDONLY);
        marker("END");
        if (fd < 0)
            return 3;
        close(fd);
    } else {
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    morv_test::temp_tree tree;
    tree.write("proc/value", "42\n");
    tree.mkdir("sys/class/block/mmcblk0");
    // Four numeric entries, one of them without an exe link, and two others.
    tree.symlink("proc/11/exe", "/usr/bin/foo");
    tree.symlink("proc/12/exe", "/usr/bin/bar");
    tree.symlink("proc/13/exe", "/usr/bin/foo (deleted)");
    tree.mkdir("proc/14");
    tree.symlink("proc/self", "11");
    tree.mkdir("proc/sys");
    tree.write("proc/mtd", "dev:    size   erasesize  name\n"
                           "mtd0: 00040000 00020000 \"u-boot\"\n"
                           "mtd3: 00800000 00020000 \"firmware\"\n");
    tree.write("dev/mtd3", "firmware");
    const std::string mode = argv[1];
    const auto r = morv_test::run_in_chroot(tree.root(), [&] { return std::to_string(run(mode)); });
    if (!r.ran) {
        std::printf("%s\n", r.skip_reason.c_str());
        return 77;
    }
    return r.output == "0" ? 0 : 1;
}
