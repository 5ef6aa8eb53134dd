// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv_lib_utility.h"

using morv_test::capture_stdout;
using morv_test::open_descriptor_count;
using morv_test::temp_tree;

namespace {

// Holds what one fileRead call left behind, so that a test can check the return value, errno, the
// buffer and any printed text after the call is over.
struct read_outcome {
    int result = 0;
    int err = 0;       // errno right after the call
    std::string bytes; // all len bytes of the buffer
    std::string out;
};

// Reads into a buffer of exactly len bytes, pre-filled so that clearing shows.
read_outcome read_file(const char *path, int len) {
    read_outcome r;
    std::vector<char> buf(static_cast<std::size_t>(len), 'X');
    // The count is taken before capture_stdout starts and compared once it has returned, so a
    // descriptor left open by the capture would fail the check just as one left by fileRead would.
    const int before = open_descriptor_count();
    r.out = capture_stdout([&] {
        // Cleared first, so that a nonzero err must have been set during the call.
        errno = 0;
        r.result = fileRead(path, buf.data(), len);
        // Copied inside the lambda, straight after the call, because the work of ending the
        // capture could change errno.
        r.err = errno;
    });
    EXPECT_EQ(open_descriptor_count(), before) << "descriptor leaked reading " << path;
    r.bytes.assign(buf.begin(), buf.end());
    return r;
}

// Builds the whole expected buffer: the text, then zero bytes up to len, so "012" with len 4
// becomes those three digits and one zero. The text must not be longer than len, since the
// unsigned subtraction would wrap to a huge count and the string constructor would throw.
std::string padded(const std::string &text, int len) {
    return text + std::string(static_cast<std::size_t>(len) - text.size(), '\0');
}

TEST(FileRead, ReadsTheStartOfAFileAsAString) {
    temp_tree t;
    struct file_case {
        const char *content;
        int len;
        const char *expected;
    };
    // len includes the terminating zero, so at most len - 1 bytes of content arrive: of ten
    // digits, len 10 keeps nine and len 11 keeps all. With len 1 only the terminator fits, which
    // is still a success with an empty string.
    const file_case cases[] = {
        {"0123456789", 4, "012"},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345678"},
        {"one line\n", 64, "one line\n"},
        {"", 8, ""},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.content) + ", len " + std::to_string(c.len));
        // The same file is rewritten for each case, so the write has to replace the old content:
        // the empty case follows one that held a line of text.
        t.write("value", c.content);
        const auto r = read_file(t.path("value").c_str(), c.len);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.bytes, padded(c.expected, c.len));
        EXPECT_EQ(r.out, "");
    }
}

TEST(FileRead, UnopenableFileLeavesAClearedBuffer) {
    temp_tree t;
    const auto r = read_file(t.path("missing").c_str(), 16);
    EXPECT_EQ(r.result, -1);
    // read_file filled the buffer with 'X', so zeros here prove that fileRead cleared it even
    // though nothing could be opened.
    EXPECT_EQ(r.bytes, std::string(16, '\0'));
}

TEST(FileRead, FailingReadIsAFailureNotAnEmptyValue) {
    temp_tree t; // a directory opens read-only, and read() then fails
    const auto r = read_file(t.root().c_str(), 16);
    EXPECT_EQ(r.result, -1);
    // The error comes from read(), so this also requires that closing the descriptor afterwards
    // does not replace errno.
    EXPECT_EQ(r.err, EISDIR);
    EXPECT_EQ(r.bytes, std::string(16, '\0'));
}

TEST(FileRead, ReadsAProcValue) {
    const auto r = read_file("/proc/sys/kernel/ostype", 32);
    EXPECT_EQ(r.result, 0);
    // The newline the kernel puts after the value is kept; callers that compare values must allow
    // for it.
    EXPECT_EQ(r.bytes, padded("Linux\n", 32));
}

TEST(FileRead, MakesOneReadOnly) {
    // A writer that sends its second part only after fileRead returned: a
    // reader that loops would block on it or return both parts.
    temp_tree t;
    const std::string fifo = t.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The child drops its copy of the write end, so its wait below ends with end-of-file if
        // the parent goes away without sending the byte.
        close(go[1]);
        // Opening a FIFO for writing blocks until a reader opens it, so this returns only once
        // fileRead has opened the other end.
        const int fd = open(fifo.c_str(), O_WRONLY);
        (void)!write(fd, "first", 5);
        // The child stops here until the parent writes to the pipe, which it does only after
        // read_file has returned. The FIFO stays open for writing meanwhile, so a second read
        // would find neither data nor end-of-file.
        char c = 0;
        (void)!read(go[0], &c, 1);
        (void)!write(fd, "second", 6);
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
        // which could print test output twice.
        _exit(0);
    }
    close(go[0]);
    const auto r = read_file(fifo.c_str(), 64);
    (void)!write(go[1], "g", 1);
    close(go[1]);
    // The exit status is ignored on purpose: with the reader gone, the second write normally
    // raises SIGPIPE and ends the child before its _exit.
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, padded("first", 64));
}

TEST(FileRead, ReadsThroughDescriptorZero) {
    // With standard input closed, open() returns 0: a valid descriptor, to
    // be read and closed like any other.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done in a child so that the test program itself keeps its standard input.
        close(STDIN_FILENO);
        char buf[32];
        const int r = fileRead("/proc/sys/kernel/ostype", buf, sizeof buf);
        // F_GETFD fails on a descriptor that is not open, so -1 means that fileRead closed
        // descriptor 0 again.
        const bool closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as the exit code. The result is checked first, so buf is read as a
        // string only after a successful call.
        _exit(r == 0 && std::string(buf) == "Linux\n" && closed ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "descriptor 0 was not read, or left open";
}

TEST(FileRead, RejectsUnusableArgumentsWithoutWriting) {
    // No system call either: errno stays as it was, though the path is missing.
    errno = EDOM;
    // One real byte stands behind the zero length, so a terminator written regardless would show.
    char none[1] = {'X'};
    EXPECT_EQ(fileRead("/nonexistent/value", none, 0), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(none[0], 'X');
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(fileRead(nullptr, buf, 4), -1);
    EXPECT_EQ(fileRead("/proc/sys/kernel/ostype", nullptr, 4), -1);
    EXPECT_EQ(fileRead("/proc/sys/kernel/ostype", buf, 0), -1);
    EXPECT_EQ(fileRead("/proc/sys/kernel/ostype", buf, -1), -1);
    // One check covers the three calls above that were given buf: null path, zero length and
    // negative length.
    EXPECT_EQ(std::string(buf, 4), "XXXX");
}

// What one mtd_open call did, seen from inside the fixture tree: the content
// of the opened file (which names it), the flags it carries, or the errno.
std::string describe_open(const char *name, int flags) {
    const int before = open_descriptor_count();
    errno = 0;
    const int fd = mtd_open(name, flags);
    // Saved before strings are built, since those calls may change errno.
    const int err = errno;
    std::string text;
    if (fd < 0) {
        text = "error " + std::string(std::strerror(err));
    } else {
        // Zero-filled and read one byte short, so the text is terminated even when the read fails
        // or fills the space.
        char buf[64] = {};
        (void)!pread(fd, buf, sizeof buf - 1, 0);
        // Masked to the access mode and two flags, because the kernel may report others that were
        // not asked for. With the usual Linux values, O_RDWR | O_NONBLOCK gives 2 + 2048 = 2050
        // and O_RDWR | O_APPEND gives 2 + 1024 = 1026.
        const int status = fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK | O_APPEND);
        // Close-on-exec belongs to the descriptor, not to the open file, so F_GETFL does not show
        // it.
        const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        close(fd);
        text = std::string(buf) + " flags " + std::to_string(status) + (cloexec ? " cloexec" : "");
    }
    if (open_descriptor_count() != before)
        text += " (descriptor leaked)";
    return text;
}

void lay_out_devices(const temp_tree &t) {
    for (const char *dev : {"mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5", "mtdblock2"})
        t.write(std::string("dev/") + dev, std::string("device ") + dev);
}

// One mtd_open call and the text describe_open should return for it. The strings are only pointed
// to, so they must outlive the check.
struct open_case {
    const char *name;
    int flags;
    const char *expected;
};

// Runs the cases inside a chroot, where /proc/mtd and /dev are those of the tree, and brings the
// outcomes back as one text with a line per case. Comparing whole texts also catches a missing or
// misplaced outcome.
void expect_opens(const temp_tree &t, const std::vector<open_case> &cases) {
    const auto r = morv_test::run_in_chroot(t.root(), [&] {
        std::string all;
        for (const auto &c : cases)
            all += describe_open(c.name, c.flags) + "\n";
        return all;
    });
    MORV_REQUIRE_CHROOT(r);
    std::string expected;
    for (const auto &c : cases)
        expected += std::string(c.expected) + "\n";
    EXPECT_EQ(r.output, expected);
}

// The order matters to the tests: "u-boot" is part of both the mtd0 and mtd1 lines, and "rootfs"
// of both mtd4 and mtd5. The size 00800000 occurs in the mtd3 line alone.
constexpr const char *listing = "dev:    size   erasesize  name\n"
                                "mtd0: 00040000 00020000 \"u-boot\"\n"
                                "mtd1: 00020000 00020000 \"u-boot-env\"\n"
                                "mtd2: 00400000 00020000 \"kernel\"\n"
                                "mtd3: 00800000 00020000 \"firmware\"\n"
                                "mtd4: 01000000 00020000 \"rootfs_data\"\n"
                                "mtd5: 02000000 00020000 \"rootfs\"\n";

TEST(MtdOpen, OpensTheFirstPartitionWhoseLineHoldsTheName) {
    temp_tree t;
    lay_out_devices(t);
    t.write("proc/mtd", listing);
    // Including the quotes in the name is how a caller gets an exact match: plain rootfs stops at
    // rootfs_data on mtd4, while the quoted form fits only mtd5.
    expect_opens(t, {
                        {"firmware", O_RDONLY, "device mtd3 flags 0"},
                        {"firmware", O_RDWR | O_NONBLOCK, "device mtd3 flags 2050"},
                        {"firmware", O_RDONLY | O_CLOEXEC, "device mtd3 flags 0 cloexec"},
                        {"kernel", O_RDWR | O_APPEND, "device mtd2 flags 1026"},
                        // First line wins: rootfs_data is listed before rootfs.
                        {"rootfs", O_RDONLY, "device mtd4 flags 0"},
                        {"\"rootfs\"", O_RDONLY, "device mtd5 flags 0"},
                        {"u-boot", O_RDONLY, "device mtd0 flags 0"},
                        {"mtd3", O_RDONLY, "device mtd3 flags 0"},
                        // The whole line is searched, sizes included.
                        {"00800000", O_RDONLY, "device mtd3 flags 0"},
                        // Text only in the header, or in no line: opened as a path.
                        {"erasesize", O_RDONLY, "error No such file or directory"},
                        {"/dev/mtdblock2", O_RDONLY, "device mtdblock2 flags 0"},
                        {"Firmware", O_RDONLY, "error No such file or directory"},
                        {"", O_RDONLY, "error No such file or directory"},
                    });
}

TEST(MtdOpen, LongLinesAreReadWhole) {
    // Names far longer than usual, one line near the 4096-byte reader's
    // limit: a shorter reader would see them in pieces that match nothing.
    const std::string long_name = std::string(100, 'l') + "-tail";
    // This line comes to 4031 bytes with its newline, just under the limit.
    const std::string longest = std::string(4000, 'm') + "-end";
    temp_tree t;
    t.write("proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd0: 00040000 00020000 \"u-boot\"\n"
                        "mtd1: 00020000 00020000 \"" +
                            long_name +
                            "\"\n"
                            "mtd2: 00020000 00020000 \"" +
                            longest + "\"\n");
    lay_out_devices(t);
    const std::string tail = "-tail";
    const std::string end = "-end";
    expect_opens(t, {{tail.c_str(), O_RDONLY, "device mtd1 flags 0"},
                     {end.c_str(), O_RDONLY, "device mtd2 flags 0"}});
}

TEST(MtdOpen, WithoutListingEveryNameIsAPath) {
    temp_tree t;
    lay_out_devices(t);
    // Lies in the root of the tree, so the bare name opens only if the working directory inside
    // the chroot is that root.
    t.write("firmware", "plain file");
    expect_opens(t, {
                        {"firmware", O_RDONLY, "plain file flags 0"},
                        {"/dev/mtd3", O_RDWR, "device mtd3 flags 2"},
                        {"rootfs", O_RDONLY, "error No such file or directory"},
                    });
}

// A creating open needs a mode this call cannot pass: refused for a listed
// name and for the path fall-back alike, in a child that must live through
// it (a fortified open() without mode ends the program), creating nothing.
TEST(MtdOpen, CreatingFlagsAreRefusedAndCreateNothing) {
    temp_tree t;
    lay_out_devices(t);
    t.write("proc/mtd", listing);
    // The directory exists, so an O_TMPFILE open that got through would not fail for lack of a
    // path, and the expected error has to come from the refusal.
    t.mkdir("tmp");
    const char *refused = "error Invalid argument";
    expect_opens(t, {
                        {"firmware", O_CREAT | O_WRONLY, refused},
                        {"firmware", O_CREAT | O_EXCL | O_RDWR, refused},
                        {"new-file", O_CREAT | O_WRONLY | O_TRUNC, refused},
                        {"/dev/mtd9", O_CREAT | O_RDWR, refused},
                        {"/tmp", O_TMPFILE | O_RDWR, refused},
                        {"firmware", O_TMPFILE | O_WRONLY, refused},
                        // O_DIRECTORY alone is part of O_TMPFILE, and no creation.
                        {"/dev/mtd3", O_RDONLY | O_DIRECTORY, "error Not a directory"},
                        {"firmware", O_RDWR, "device mtd3 flags 2"},
                    });
    // Looks from outside the chroot at the same tree, for the two names that did not exist
    // beforehand.
    for (const char *made : {"new-file", "dev/mtd9"})
        EXPECT_NE(access(t.path(made).c_str(), F_OK), 0) << made << " was created";
}

TEST(MtdOpen, NullNameIsInvalid) {
    errno = 0;
    EXPECT_EQ(mtd_open(nullptr, O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(IsEmmcBlk, TrueOnlyForADirectoryLinksFollowed) {
    struct layout {
        const char *what;
        // A plain function pointer, which works because the lambdas below capture nothing and get
        // the tree as their argument.
        void (*make)(const temp_tree &);
        int expected;
    };
    const layout layouts[] = {
        {"link to a device directory",
         [](const temp_tree &t) {
             t.mkdir("sys/devices/platform/mmc0/block/mmcblk0");
             // The target is relative to sys/class/block, so "../../" leads to sys and the link
             // resolves to the directory made above.
             t.symlink("sys/class/block/mmcblk0", "../../devices/platform/mmc0/block/mmcblk0");
         },
         1},
        {"plain directory", [](const temp_tree &t) { t.mkdir("sys/class/block/mmcblk0"); }, 1},
        {"regular file", [](const temp_tree &t) { t.write("sys/class/block/mmcblk0", "x"); }, 0},
        {"dangling link",
         [](const temp_tree &t) { t.symlink("sys/class/block/mmcblk0", "../../nowhere"); }, 0},
        {"absent", [](const temp_tree &t) { t.mkdir("sys/class/block/mmcblk1"); }, 0},
    };
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        // A fresh tree for each layout, so that no entry from an earlier one can answer for it.
        temp_tree t;
        l.make(t);
        const auto r = morv_test::run_in_chroot(t.root(), [] {
            const int before = open_descriptor_count();
            // Starts as neither expected answer, so a value that was never set cannot pass.
            int answer = -1;
            const std::string out = capture_stdout([&] { answer = is_emmc_blk(); });
            // Puts the answer, a leak mark and any printed text into one string, so a result of
            // exactly "1" or "0" checks all three; a leak would read "1 leak".
            return std::to_string(answer) + (open_descriptor_count() == before ? "" : " leak") +
                   out;
        });
        MORV_REQUIRE_CHROOT(r);
        EXPECT_EQ(r.output, std::to_string(l.expected));
    }
}

} // namespace
