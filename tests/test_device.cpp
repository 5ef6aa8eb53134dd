// SPDX-License-Identifier: MIT
// What only a real kernel has: the MTD layer's /proc/mtd and /dev/mtdN
// (nandsim), an MMC block device, the ARM kernel's own /proc.  Run on the
// emulated boards and on a team's own board; elsewhere each test skips and says
// why.  The same program stands in for a named executable in the lookup
// tests: with --sleep it only waits, whatever its argv[0].
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morv_lib_utility.h"
#include "programs.h"

namespace {

constexpr unsigned mtd_char_major = 90; // /dev/mtdN is minor 2N

// The partitions nandsim made: number, size from /proc/mtd, name.
struct partition {
    int number;
    unsigned long size;
    std::string name;
};

std::vector<partition> listed_partitions() {
    std::vector<partition> parts;
    std::ifstream in("/proc/mtd");
    for (std::string line; std::getline(in, line);) {
        partition p{};
        char name[128] = {};
        if (std::sscanf(line.c_str(), "mtd%d: %lx %*x \"%127[^\"]\"", &p.number, &p.size, name) ==
            3) {
            p.name = name;
            parts.push_back(p);
        }
    }
    return parts;
}

bool has_nandsim() {
    const auto parts = listed_partitions();
    return parts.size() >= 4 && parts[0].name.starts_with("NAND simulator");
}

// What the board tester says of the flash (MORV_DEVICE_FLASH): "0", none;
// "nandsim" (or "1"), the kernel's nandsim partitions, which the tests of
// partition names then require; unset, whatever /proc/mtd lists.
std::string flash_said() {
    const char *flash = std::getenv("MORV_DEVICE_FLASH");
    return flash != nullptr ? flash : "";
}
bool board_without_flash() {
    return flash_said() == "0";
}
bool nandsim_promised() {
    return flash_said() == "nandsim" || flash_said() == "1";
}

// Why the listing is empty: a kernel without MTD, or a /proc that hides it.
std::string no_listing() {
    return access("/proc/mtd", F_OK) == 0
               ? "/proc/mtd lists no flash partition on this machine"
               : "no /proc/mtd here (a kernel without MTD, or a /proc without it, as a "
                 "service's ProcSubset=pid gives)";
}

// Empty, or why this caller cannot open the listed partitions' devices (a
// service user, where they are root's alone, or a sandbox without them).
std::string devices_closed(const std::vector<partition> &parts) {
    if (parts.empty())
        return "";
    const std::string dev = "/dev/mtd" + std::to_string(parts.front().number);
    if (access(dev.c_str(), R_OK) == 0)
        return "";
    return "this caller cannot open " + dev + " (" + std::strerror(errno) +
           "): run as root, or as a member of the device's group, with the devices in /dev";
}

// The tests that know nandsim's partition names: they skip on other flash,
// and fail only where the board tester said it is nandsim.
#define MORV_REQUIRE_FLASH()                                                                       \
    if (board_without_flash())                                                                     \
        GTEST_SKIP() << "MORV_DEVICE_FLASH=0: this board has no flash";                            \
    if (!has_nandsim()) {                                                                          \
        if (nandsim_promised())                                                                    \
            FAIL() << "MORV_DEVICE_FLASH=nandsim, but /proc/mtd lists no nandsim partitions";      \
        GTEST_SKIP() << (access("/proc/mtd", F_OK) == 0 ? "/proc/mtd lists no nandsim partitions"  \
                                                        : no_listing())                            \
                     << ", whose names this test knows: it runs on a board with nandsim and "      \
                        "MORV_DEVICE_FLASH=nandsim";                                               \
    }

// Which MTD partition a descriptor is, from its device number, or -1.
int partition_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != mtd_char_major)
        return -1;
    return static_cast<int>(minor(st.st_rdev) / 2);
}

struct open_case {
    const char *name;
    int flags;
    int partition; // -1: must fail
};

TEST(DeviceFlash, MtdOpenFindsTheRealPartitions) {
    MORV_REQUIRE_FLASH();
    if (const std::string why = devices_closed(listed_partitions()); !why.empty())
        GTEST_SKIP() << why;
    const auto parts = listed_partitions();
    const open_case cases[] = {
        {"NAND simulator partition 2", O_RDONLY, 2},
        {"\"NAND simulator partition 3\"", O_RDWR, 3},
        {"partition 1", O_RDONLY, 1}, // its line comes before any other holding the text
        {"mtd2", O_RDWR, 2},
        {"/dev/mtd3", O_RDONLY, 3}, // in no line: opened as a path
        {"", O_RDONLY, -1},         // never the first partition (the boot loader)
        {"partition 9", O_RDONLY, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mtd_open(\"") + c.name + "\")");
        const int fd = mtd_open(c.name, c.flags);
        if (c.partition < 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, ENOENT);
            if (fd >= 0)
                close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(partition_of(fd), c.partition);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.flags);
        mtd_info_t info{};
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << std::strerror(errno);
        EXPECT_EQ(info.size, parts[static_cast<std::size_t>(c.partition)].size);
        close(fd);
    }
}

// Any board's partitions, only read: each one opens by its quoted name as
// the /dev/mtdN of its line, with the size /proc/mtd gives.
TEST(DeviceFlash, EveryListedPartitionOpensByItsName) {
    if (board_without_flash())
        GTEST_SKIP() << "MORV_DEVICE_FLASH=0: this board has no flash";
    const auto parts = listed_partitions();
    if (parts.empty())
        GTEST_SKIP() << no_listing();
    if (const std::string why = devices_closed(parts); !why.empty())
        GTEST_SKIP() << why;
    for (const auto &p : parts) {
        SCOPED_TRACE("partition " + p.name);
        // The first line holding the quoted name wins: that is this one,
        // unless an earlier name has this one inside it.
        const auto first = std::find_if(parts.begin(), parts.end(), [&](const partition &q) {
            return ("\"" + q.name + "\"").find("\"" + p.name + "\"") != std::string::npos;
        });
        const int fd = mtd_open(("\"" + p.name + "\"").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(partition_of(fd), first->number);
        mtd_info_t info{};
        EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << std::strerror(errno);
        EXPECT_EQ(info.size, first->size);
        close(fd);
    }
}

// The one partition the write test may erase: the one named by
// MORV_FLASH_WRITE_PARTITION (run-tests --write-flash NAME), or else one
// whose name begins with "test".  A shipped board's partitions hold data.
const partition *writable(const std::vector<partition> &parts) {
    const char *allowed = std::getenv("MORV_FLASH_WRITE_PARTITION");
    const std::string wanted = allowed != nullptr ? allowed : "";
    for (const auto &p : parts)
        if (wanted.empty() ? p.name.starts_with("test") : p.name == wanted)
            return &p;
    return nullptr;
}

TEST(DeviceFlash, APageWrittenReadsBackThroughAnotherNameOnly) {
    if (board_without_flash())
        GTEST_SKIP() << "MORV_DEVICE_FLASH=0: this board has no flash";
    const auto parts = listed_partitions();
    const partition *target = writable(parts);
    if (target == nullptr)
        GTEST_SKIP() << "flash is only read here: no partition's name begins with \"test\" and "
                        "none was allowed (run-tests --write-flash NAME)";
    if (const std::string why = devices_closed(parts); !why.empty())
        GTEST_SKIP() << why;
    const std::string quoted = "\"" + target->name + "\"";
    const int writer = mtd_open(quoted.c_str(), O_RDWR);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(partition_of(writer), target->number) << "opened another partition than " << quoted;
    mtd_info_t info{};
    ASSERT_EQ(ioctl(writer, MEMGETINFO, &info), 0);
    erase_info_t erase{0, info.erasesize};
    ASSERT_EQ(ioctl(writer, MEMERASE, &erase), 0) << std::strerror(errno);
    std::vector<char> page(info.writesize);
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<char>(i * 7 + 3);
    ASSERT_EQ(pwrite(writer, page.data(), page.size(), 0), static_cast<ssize_t>(page.size()));
    close(writer);

    const auto read_page = [&](const std::string &name) {
        std::vector<char> got(page.size());
        const int fd = mtd_open(name.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
            EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
            close(fd);
        }
        return got;
    };
    EXPECT_EQ(read_page("mtd" + std::to_string(target->number)), page);
    for (const auto &other : parts)
        if (other.number != target->number && other.size >= page.size()) {
            EXPECT_NE(read_page("\"" + other.name + "\""), page) << "seen through " << other.name;
            break;
        }
}

TEST(DeviceFlash, FileReadOfRealSysfsAndProcValues) {
    MORV_REQUIRE_FLASH();
    char buf[64];
    ASSERT_EQ(fileRead("/sys/class/mtd/mtd1/name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "NAND simulator partition 1\n");
    ASSERT_EQ(fileRead("/proc/sys/kernel/ostype", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Linux\n");
    char small[5];
    ASSERT_EQ(fileRead("/sys/class/mtd/mtd1/name", small, sizeof small), 0);
    EXPECT_STREQ(small, "NAND");
}

TEST(DeviceEmmc, ProbeAnswersForThisBoot) {
    // The image boots once with an SD card and once without, and says which.
    const char *expected = std::getenv("MORV_DEVICE_EMMC");
    if (expected == nullptr)
        GTEST_SKIP()
            << "MORV_DEVICE_EMMC not set: set it to 1 or 0 for whether this board has an eMMC";
    EXPECT_EQ(is_emmc_blk(), std::atoi(expected));
}

// Uniquely named copies of this program, which waits when given --sleep.
// The link's target, not the link: valgrind answers readlink with this
// program, but opening the link would copy valgrind's own.
morv_test::programs sleepers() {
    // A copy elsewhere finds the library where this program found it.
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&morv_lib_find_pid_by_name), &where) != 0)
        (void)setenv("LD_LIBRARY_PATH",
                     std::filesystem::path(where.dli_fname).parent_path().c_str(), 1);
    return morv_test::programs(std::filesystem::read_symlink("/proc/self/exe"), {"--sleep"});
}

std::vector<int> lookup(const std::string &name) {
    int pids[17];
    int count = 0;
    EXPECT_EQ(morv_lib_find_pid_by_name(name.c_str(), pids, 16, &count), 0);
    std::vector<int> found(pids, pids + count);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(DeviceProc, LookupOnTheArmKernel) {
    if (!morv_test::emulator().empty())
        GTEST_SKIP() << "under user-mode emulation an emulated program's exe link names the "
                        "emulator: this runs natively and on the device image";
    morv_test::programs s = sleepers();
    const std::string stem = s.name();
    const std::string plain = s.install(stem + "a");
    std::vector<pid_t> two = {s.start(plain, "anything"), s.start(plain, stem + "b")};
    std::sort(two.begin(), two.end());
    // A false argv[0]: the match is on the executable, not on the command line.
    const pid_t named = s.start(s.install(stem + "b"), "unrelated");
    const std::string doomed = s.install(stem + "c");
    const pid_t deleted = s.start(doomed, "x");
    ASSERT_EQ(unlink(doomed.c_str()), 0);
    const std::string deep = std::string(140, 'd') + "/" + stem + "d";
    const pid_t long_path = s.start(s.install(deep), "y");

    EXPECT_EQ(lookup(stem + "a"), two);
    EXPECT_EQ(lookup(stem + "b"), std::vector<int>{named});
    EXPECT_EQ(lookup(stem + "c"), std::vector<int>{deleted});
    EXPECT_EQ(lookup(stem + "d"), std::vector<int>{long_path});
    EXPECT_EQ(lookup(stem), std::vector<int>{});
    EXPECT_EQ(lookup("anything"), std::vector<int>{});
}

// Whether CAP_SYS_PTRACE is in this process's effective set.
bool may_trace_others() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> 19 & 1) != 0;
    return false;
}

// A service user finds another user's process (here PID 1, root's) only
// with CAP_SYS_PTRACE: without it the lookup answers 0 and leaves it out.
TEST(DeviceProc, AnotherUsersProcessOnlyWithPtrace) {
    if (!morv_test::emulator().empty())
        GTEST_SKIP() << "under user-mode emulation the host's processes answer";
    if (geteuid() == 0)
        GTEST_SKIP() << "runs as a service user (a unit's User= or DynamicUser=): root reads "
                        "every exe link";
    std::ifstream comm("/proc/1/comm");
    std::string name;
    if (!std::getline(comm, name))
        GTEST_SKIP() << "PID 1 is not listed to this caller (hidepid=invisible, as "
                        "ProtectProc=invisible gives): no other user's process is";
    // Its exe link, where it may be read; comm is the program's name cut
    // to 15 bytes, the same for a short one.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/1/exe", ec);
    if (may_trace_others()) {
        // A container's init may be closed even to the capability (not
        // dumpable, or another user namespace's); a board's is not.
        if (ec)
            GTEST_SKIP() << "/proc/1/exe is closed even to CAP_SYS_PTRACE here: " << ec.message();
        EXPECT_EQ(lookup(exe.filename()), std::vector<int>{1}) << exe;
    } else {
        EXPECT_TRUE(ec) << "another user's exe link read without CAP_SYS_PTRACE";
        const auto found = lookup(name);
        EXPECT_EQ(std::count(found.begin(), found.end(), 1), 0) << name;
    }
}

// The tool as installed from the package (MORV_TOOL, which run-tests sets,
// where the prefix is not /usr), answering each sub-command.
std::string installed_tool() {
    const char *tool = std::getenv("MORV_TOOL");
    return tool != nullptr && *tool != '\0' ? tool : "/usr/bin/morvutil";
}

morv_test::program_run morvutil(const std::vector<std::string> &args) {
    std::vector<std::string> words = {installed_tool()};
    words.insert(words.end(), args.begin(), args.end());
    return morv_test::run_program(words);
}

TEST(DeviceTool, InstalledMorvutilAnswersEachSubCommand) {
    if (std::getenv("MORV_DEVICE_EMMC") == nullptr)
        GTEST_SKIP()
            << "MORV_DEVICE_EMMC not set: set it to 1 or 0 for whether this board has an eMMC";
    if (access(installed_tool().c_str(), X_OK) != 0)
        GTEST_SKIP() << installed_tool() << " is not installed";
    morv_test::programs s = sleepers();
    const std::string name = s.name("tool");
    const pid_t pid = s.start(s.install(name), "z");
    const char *emmc = std::getenv("MORV_DEVICE_EMMC");
    struct tool_case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    std::vector<tool_case> cases = {
        {{"pidof", name}, 0, std::to_string(pid) + "\n"},
        {{"escape", "a b;c"}, 0, "a\\ b\\;c\n"},
        {{"escape", "caf\xc3\xa9;x"}, 0, "caf'\xc3\xa9'\\;x\n"},
        {{"emmc"},
         emmc != nullptr && std::string(emmc) == "1" ? 0 : 1,
         emmc != nullptr && std::string(emmc) == "1" ? "yes\n" : "no\n"},
    };
    // Whatever flash the board has: each listed partition by its quoted name
    // (the first line that holds it), where this caller may open them.
    const auto parts = listed_partitions();
    const bool open_to_us = devices_closed(parts).empty();
    for (const auto &p : open_to_us ? parts : std::vector<partition>{}) {
        const auto first = std::find_if(parts.begin(), parts.end(), [&](const partition &q) {
            return ("\"" + q.name + "\"").find("\"" + p.name + "\"") != std::string::npos;
        });
        cases.push_back(
            {{"mtd", "\"" + p.name + "\""}, 0, "/dev/mtd" + std::to_string(first->number) + "\n"});
    }
    if (has_nandsim()) {
        if (open_to_us)
            cases.insert(
                cases.end(),
                {{{"mtd", "partition 1"}, 0, "/dev/mtd1\n"},
                 {{"read", "/sys/class/mtd/mtd2/name"}, 0, "NAND simulator partition 2\n"}});
    } else
        EXPECT_FALSE(nandsim_promised())
            << "MORV_DEVICE_FLASH=nandsim, but /proc/mtd lists no nandsim partitions";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = morvutil(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    const auto help = morvutil({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage:\n help: help\n")) << help.out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--sleep") {
        pause();
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
