// SPDX-License-Identifier: MIT
// Small /proc and /sys values, flash partitions by name, the eMMC probe.
#include "morv_lib_utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export.h"

namespace {

constexpr const char *mtd_listing = "/proc/mtd";
constexpr const char *emmc_device = "/sys/class/block/mmcblk0";
constexpr int line_size = 4096;

} // namespace

MORV_EXPORT int fileRead(const char *path, char *buf, int len) noexcept {
    if (path == nullptr || buf == nullptr || len < 1)
        return -1;
    std::memset(buf, 0, static_cast<std::size_t>(len));

    // O_CLOEXEC: a child that another thread starts meanwhile must not inherit it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One read by contract: /proc and /sys values come whole in the first one.
    // At most len - 1 bytes, so the cleared last byte terminates the string.
    // A read interrupted before its first byte has read nothing: ask again.
    const auto size = static_cast<std::size_t>(len);
    ssize_t n = 0;
    do
        n = read(fd, buf, size - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A driver's EIO or ENODATA is no empty value: say so.
        const int err = errno;
        std::memset(buf, 0, size);
        (void)close(fd);
        errno = err;
        return -1;
    }
    return close(fd);
}

MORV_EXPORT int mtd_open(const char *name, int flags) noexcept {
    // O_CREAT and O_TMPFILE need a mode, which this call has none to give:
    // open() would make a file of whatever mode the stack held (and a
    // fortified one ends the program).  No partition is ever created.
    if (name == nullptr || (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EINVAL;
        return -1;
    }
    // Every line contains the empty text, so an empty name would open the
    // first partition (usually the boot loader); it goes to the path fall-back.
    if (name[0] == '\0')
        return open(name, flags);
    FILE *listing = std::fopen(mtd_listing, "re");
    if (listing == nullptr) {
        // Only a system without the listing has no partitions; one that failed
        // to open it may well have the partition, so no path stands in for it.
        if (errno == ENOENT || errno == ENOTDIR)
            return open(name, flags);
        return -1;
    }

    char line[line_size];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        int number = 0;
        // Only whether a number was converted matters: the header line has none.
        if (std::sscanf(line, "mtd%d:", &number) != 1) // NOLINT(cert-err34-c)
            continue;
        if (std::strstr(line, name) == nullptr)
            continue;
        (void)std::fclose(listing);
        (void)std::snprintf(line, sizeof line, "/dev/mtd%d", number);
        return open(line, flags);
    }
    if (std::ferror(listing) != 0) {
        // The partition may be in the part not read.
        const int err = errno;
        (void)std::fclose(listing);
        errno = err;
        return -1;
    }
    (void)std::fclose(listing);
    return open(name, flags);
}

MORV_EXPORT int is_emmc_blk(void) noexcept {
    struct stat st {};
    return stat(emmc_device, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
