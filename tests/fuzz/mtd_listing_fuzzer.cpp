// SPDX-License-Identifier: MIT
// Input: the name, a line feed, then the text of /proc/mtd.  The process
// enters a fixture tree once (dev/mtd0..63 as files) and writes each listing
// to its proc/mtd; the descriptor returned must be exactly the device of the
// first line that is a partition line holding the name, or else the name
// opened as a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "capture.h"
#include "fixture.h"
#include "fuzz_support.h"
#include "morv_lib_utility.h"

using morv_fuzz::fail;

namespace {

// Whether a partition line holds name, and the number of the first that does.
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
    // Never removed: the process stays inside it to the end.
    static const morv_test::temp_tree tree;
    for (int i = 0; i < 64; ++i)
        tree.write("dev/mtd" + std::to_string(i), "mtd" + std::to_string(i));
    tree.write("plain", "plain");
    tree.mkdir("proc");

    std::string why;
    if (geteuid() != 0 && !morv_test::enter_user_namespace(why))
        fail(why.c_str());
    // No chdir("/"): absolute paths, the library's, resolve in the tree, while
    // libFuzzer's relative corpus and artifact paths still reach the build.
    if (chroot(tree.root().c_str()) != 0)
        fail("chroot into the fixture tree");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t nl = input.find('\n');
    if (nl == std::string::npos || nl > 64 || size - nl - 1 > 4000)
        return 0; // lines stay shorter than the reader's buffer
    const std::string name = input.substr(0, nl).c_str();
    const std::string listing = input.substr(nl + 1);
    morv_test::write_file("/proc/mtd", listing);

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

    const int before = morv_test::open_descriptor_count();
    const int fd = mtd_open(name.c_str(), O_RDONLY);
    if ((fd >= 0) != (expected_fd >= 0))
        fail(fd >= 0 ? "opened something where nothing should open" : "failed to open");
    if (fd >= 0) {
        struct stat got {};
        fstat(fd, &got);
        close(fd);
        if (got.st_ino != want.st_ino || got.st_dev != want.st_dev)
            fail("opened another file than the listing names");
    }
    if (morv_test::open_descriptor_count() != before)
        fail("descriptor leaked");
    return 0;
}
