// SPDX-License-Identifier: MIT
//
// Files and storage: a small /proc or /sys value (read_value), a descriptor
// owner (unique_fd), a flash partition by name (open_partition) and the
// eMMC probe (has_emmc).
#ifndef MORV_STORAGE_HPP
#define MORV_STORAGE_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/result.hpp>
#include <morv_lib_utility.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace morv {

// The start of a small file (a /proc or /sys value) with one read() of at
// most max_bytes, as fileRead: the text as read, trailing line feed kept,
// up to its first NUL.  Errors: the failing open(), read() or close();
// EINVAL for a null path (or a std::string holding a NUL), or a max_bytes above INT_MAX - 1 or than
// a std::string can hold.  Allocates max_bytes + 1 for the read, then the value's own size.
namespace detail {

// fileRead's len for max_bytes: one more, for the terminator; 0 when that is
// more than an int or a std::string of max_string bytes can take.
constexpr std::size_t read_buffer_size(std::size_t max_bytes, std::size_t max_string) noexcept {
    return max_bytes > static_cast<std::size_t>(INT_MAX) - 1 || max_bytes >= max_string
               ? 0
               : max_bytes + 1;
}

} // namespace detail

inline result<std::string> read_value(const char *path, std::size_t max_bytes = 4095) {
    const std::size_t size = detail::read_buffer_size(max_bytes, std::string().max_size());
    if (path == nullptr || size == 0)
        return detail::failure(EINVAL);
    std::string value(size, '\0');
    if (fileRead(path, &value[0], static_cast<int>(size)) != 0)
        return detail::failure(errno);
    value.resize(std::strlen(value.c_str()));
    value.shrink_to_fit(); // a value kept should not hold a page
    return value;
}
inline result<std::string> read_value(const std::string &path, std::size_t max_bytes = 4095) {
    return read_value(detail::c_string(path), max_bytes);
}

// A descriptor that is closed when its owner ends.  Move-only.  Any
// descriptor from 0 up is one: a service started with standard input
// closed gets 0 from open().
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (unless it is fd), then holds fd.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd)
            (void)::close(old);
    }
    void swap(unique_fd &other) noexcept { std::swap(fd_, other.fd_); }

  private:
    int fd_ = -1;
};

namespace detail {

// The number of the partition /proc/mtd lists as exactly name (the whole
// quoted field after the sizes), or -1: a name that holds a quote could
// otherwise be found inside another partition's.
inline int partition_named(const char *name) noexcept {
    std::FILE *listing = std::fopen("/proc/mtd", "re");
    if (listing == nullptr)
        return -1;
    const std::size_t size = std::strlen(name);
    char line[4096];
    int found = -1;
    while (found < 0 && std::fgets(line, sizeof line, listing) != nullptr) {
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        // "mtdN: size erasesize "name"": the name is what follows the
        // line's first quote, up to its last.
        char *end = nullptr;
        const long number =
            std::strncmp(line, "mtd", 3) == 0 ? std::strtol(line + 3, &end, 10) : -1;
        const char *quote = std::strchr(line, '"');
        if (end != nullptr && end != line + 3 && *end == ':' && number >= 0 && number <= INT_MAX &&
            quote != nullptr && len == static_cast<std::size_t>(quote - line) + size + 2 &&
            line[len - 1] == '"' && std::memcmp(quote + 1, name, size) == 0)
            found = static_cast<int>(number);
    }
    (void)std::fclose(listing);
    return found;
}

} // namespace detail

// The partition called exactly name, when /proc/mtd lists one; otherwise
// mtd_open()'s: the partition whose /proc/mtd line contains name (the
// first listed, so "rootfs" could open "rootfs_data", and "a" a partition
// whose size holds an a), as /dev/mtdN, or name as a path when no line
// matches.  Opened with flags and O_CLOEXEC, so that a program the tool
// starts (system(), popen()) does not inherit it; clear FD_CLOEXEC with
// fcntl() to hand it on.  Errors: the failing call's; EINVAL for a null
// name (or a std::string holding a NUL), or for O_CREAT or O_TMPFILE in
// flags (nothing is created).  Allocates what fopen() does for the
// listing, read once for the exact name and once more by mtd_open() (freed
// before it returns).
inline result<unique_fd> open_partition(const char *name, int flags = O_RDONLY) noexcept {
    const int exact = name != nullptr && *name != '\0' ? detail::partition_named(name) : -1;
    // mtd_open() opens a /dev/mtdN that no listed line holds as that path.
    char device[32];
    (void)std::snprintf(device, sizeof device, "/dev/mtd%d", exact);
    const int fd = mtd_open(exact >= 0 ? device : name, flags | O_CLOEXEC);
    if (fd < 0)
        return detail::failure(errno);
    return unique_fd(fd);
}
inline result<unique_fd> open_partition(const std::string &name, int flags = O_RDONLY) noexcept {
    return open_partition(detail::c_string(name), flags);
}

// The answer of has_emmc(): an enum, so that `if (morv::has_emmc())` (which
// would ask whether the look worked) does not compile.
enum class emmc : unsigned char { absent, present };

// Whether /sys/class/block/mmcblk0 exists and is a directory: absent when it
// does not exist or is no directory, where a sysfs is mounted at /sys (a
// kernel without a block class has no eMMC either).  An error when the look
// itself failed (EACCES, ELOOP, EIO, ...), and ENOENT or ENOTDIR when /sys
// has no class directory: no sysfs is mounted there (early boot, a bare
// chroot), and "absent" would pick the wrong storage on an eMMC board.
//   if (morv::has_emmc() == morv::emmc::present) ...
// Allocates nothing; sets errno.  The C call is_emmc_blk() answers 0 in
// every case but present.
inline result<emmc> has_emmc() noexcept {
    errno = 0;
    if (is_emmc_blk() == 1)
        return emmc::present;
    const int err = errno;
    if (err != 0 && err != ENOENT && err != ENOTDIR)
        return detail::failure(err);
    struct stat sysfs_classes {};
    if (::stat("/sys/class", &sysfs_classes) != 0)
        return detail::failure(errno);
    if (!S_ISDIR(sysfs_classes.st_mode))
        return detail::failure(ENOTDIR);
    return emmc::absent;
}

} // namespace morv

#endif // MORV_STORAGE_HPP
