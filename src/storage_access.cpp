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
    if (read(fd, buf, static_cast<std::size_t>(len) - 1) <= 0)
        buf[0] = '\0'; // whatever a failed read may have left is no value
    return close(fd);
}

MORV_EXPORT int mtd_open(const char *name, int flags) noexcept {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Every line contains the empty text, so an empty name would open the
    // first partition (usually the boot loader); it goes to the path fall-back.
    FILE *listing = name[0] != '\0' ? std::fopen(mtd_listing, "re") : nullptr;
    if (listing == nullptr)
        return open(name, flags);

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
    (void)std::fclose(listing);
    return open(name, flags);
}

MORV_EXPORT int is_emmc_blk(void) noexcept {
    struct stat st {};
    return stat(emmc_device, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
