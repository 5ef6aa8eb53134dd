// SPDX-License-Identifier: MIT
// Input: the name, a line feed, then the text of /proc/mtd.  The process
// enters a fixture tree once (dev/mtd0..63 as files) and writes each listing
// to its proc/mtd; the descriptor returned must be exactly the device of the
// first line that is a partition line holding the name, or else the name
// opened as a path.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "morv_lib_utility.h"

using morv_fuzz::fail;

namespace {

constexpr int devices = 64;
ino_t device_inode[devices];

void must(bool ok, const char *what) {
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

void write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    must(fd >= 0, path);
    must(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), path);
    close(fd);
}

void write_id_map(const char *path, unsigned id) {
    const std::string map = "0 " + std::to_string(id) + " 1";
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, map.data(), map.size());
        close(fd);
    }
}

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

// The number of the first partition line holding name, or -1 for none.
bool first_match(const std::string &listing, const char *name, int &number) {
    if (*name == '\0')
        return false;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t end = listing.find('\n', at);
        end = end == std::string::npos ? listing.size() : end + 1;
        const std::string line = listing.substr(at, end - at).c_str(); // as far as C sees
        at = end;
        int n = 0;
        if (std::sscanf(line.c_str(), "mtd%d:", &n) == 1 && line.find(name) != std::string::npos) {
            number = n;
            return true;
        }
    }
    return false;
}

} // namespace

// LeakSanitizer needs the real /proc at exit; leaks show here as the
// descriptor check fails anyway, since the library allocates only streams.
extern "C" int __lsan_is_turned_off() {
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char root[] = "/tmp/morv_mtd_fuzz_XXXXXX";
    must(mkdtemp(root) != nullptr, "mkdtemp");
    const std::string base = root;
    must(mkdir((base + "/dev").c_str(), 0755) == 0, "mkdir dev");
    must(mkdir((base + "/proc").c_str(), 0755) == 0, "mkdir proc");
    for (int i = 0; i < devices; ++i)
        write_file((base + "/dev/mtd" + std::to_string(i)).c_str(), "mtd" + std::to_string(i));
    write_file((base + "/plain").c_str(), "plain");

    if (geteuid() != 0) {
        const unsigned uid = geteuid(), gid = getegid();
        must(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "unshare");
        write_file("/proc/self/setgroups", "deny");
        write_id_map("/proc/self/uid_map", uid);
        write_id_map("/proc/self/gid_map", gid);
    }
    // No chdir("/"): absolute paths, the library's, resolve in the tree, while
    // libFuzzer's relative corpus and artifact paths still reach the build.
    must(chroot(root) == 0, "chroot");
    for (int i = 0; i < devices; ++i) {
        struct stat st {};
        must(stat(("/dev/mtd" + std::to_string(i)).c_str(), &st) == 0, "stat");
        device_inode[i] = st.st_ino;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t nl = input.find('\n');
    if (nl == std::string::npos || nl > 64 || size - nl - 1 > 4000)
        return 0; // lines stay shorter than the reader's buffer
    const std::string name = input.substr(0, nl).c_str();
    const std::string listing = input.substr(nl + 1);
    write_file("/proc/mtd", listing);

    // What should open: the device of the first matching line, or the path.
    int number = -1;
    int expected_fd = -1;
    if (first_match(listing, name.c_str(), number))
        expected_fd = open(("/dev/mtd" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
    else
        expected_fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat want {};
    if (expected_fd >= 0) {
        fstat(expected_fd, &want);
        close(expected_fd);
    }

    const int before = open_descriptors();
    const int fd = mtd_open(name.c_str(), O_RDONLY);
    if ((fd >= 0) != (expected_fd >= 0))
        fail(fd >= 0 ? "opened something where nothing should open" : "failed to open");
    if (fd >= 0) {
        struct stat got {};
        fstat(fd, &got);
        close(fd);
        if (got.st_ino != want.st_ino || got.st_dev != want.st_dev)
            fail("opened another file than the listing names");
        if (name.empty()) {
            for (ino_t ino : device_inode)
                if (ino == got.st_ino)
                    fail("an empty name opened a partition");
        }
    }
    if (open_descriptors() != before)
        fail("descriptor leaked");
    return 0;
}
