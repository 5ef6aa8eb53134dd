// SPDX-License-Identifier: MIT
// The C++ layer, against the same fixtures and real processes as the C
// tests: each function's results, its errors as the errno the C call
// leaves, and descriptors closed on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv/utility.hpp"
#include "programs.h"
#include "report.h"

using morv_test::capture_stdout;
using morv_test::errno_name;
using morv_test::open_descriptor_count;
using morv_test::temp_tree;

namespace {

// "value text" or "error ENOENT", for comparing outcomes made in a child.
template <class T, class Show> std::string outcome(const morv::result<T> &r, Show show) {
    if (!r)
        return "error " + errno_name(r.error().value());
    EXPECT_FALSE(r.error()) << "a value with an error";
    return "value " + show(*r);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// --- result ----------------------------------------------------------------

TEST(Result, HoldsAValueOrTheError) {
    const morv::result<std::string> value = std::string("text");
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(static_cast<bool>(value));
    EXPECT_EQ(value.value(), "text");
    EXPECT_EQ(value->size(), 4u);
    EXPECT_FALSE(value.error());

    const morv::result<std::string> error = std::make_error_code(std::errc::permission_denied);
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), std::errc::permission_denied);
    EXPECT_EQ(error.error().category(), std::generic_category());
    EXPECT_EQ(error.value_or("fallback"), "fallback");
    EXPECT_EQ(value.value_or("fallback"), "text");

    // An error of 0 would be a failure that says success.
    const morv::result<int> zero = std::error_code();
    EXPECT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), std::errc::io_error);
}

TEST(ResultDeathTest, TheValueOfAnErrorEndsTheProgram) {
    const morv::result<int> error = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_DEATH((void)error.value(), "");
}

// --- dispatch ----------------------------------------------------------------

int record_argc = 0;
std::string record_word;
void *record_ctx = nullptr;

int recorder(int argc, char **argv, void *ctx) {
    record_argc = argc;
    record_word = argv[0];
    record_ctx = ctx;
    return 7;
}

constexpr auto table = morv::commands({
    {"help", morv::help, 0, "help"},
    {"record", recorder, 1, "record WORD"},
    {"lambda", [](int argc, char **, void *) { return 40 + argc; }, 0, "lambda [WORDS]"},
    {"quiet", nullptr, 0, nullptr},
});

// Built at compile time, ended by the row subcmd() needs.
static_assert(table.size() == 4);
static_assert(table.rows[4].name == nullptr && table.rows[4].handler == nullptr);
static_assert(table.rows[1].min_args == 1 && table.rows[1].reserved == nullptr);

// The same rows from a named array.
constexpr morv::command one_row[] = {{"only", recorder, 0, "only"}};
static_assert(morv::commands(one_row).size() == 1 &&
              morv::commands(one_row).rows[1].name == nullptr);

struct dispatched {
    int result;
    std::string out;
};

dispatched run(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    dispatched d{};
    d.out = capture_stdout(
        [&] { d.result = morv::dispatch(table, static_cast<int>(words.size()), argv.data()); });
    return d;
}

TEST(Dispatch, CallsTheRowsHandlerWithTheTableAsContext) {
    const auto d = run({"tool", "record", "x", "y"});
    EXPECT_EQ(d.result, 7);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(record_argc, 3);
    EXPECT_EQ(record_word, "record");
    EXPECT_EQ(record_ctx, table.data());
}

TEST(Dispatch, RowsBehaveAsInC) {
    struct dispatch_case {
        std::vector<std::string> words;
        int result;
        std::string out;
    };
    const dispatch_case cases[] = {
        {{"tool", "lambda", "a", "b"}, 43, ""},
        {{"tool", "help"},
         0,
         "Usage:\n help: help\n record: record WORD\n lambda: lambda [WORDS]\n quiet: \n"},
        {{"tool", "record"}, -1, "Usage: record WORD\n"},
        {{"tool", "quiet"}, 0, ""},
        {{"tool", "nothing"},
         -1,
         "valid subcommands:\n" + morv_test::listing_line({"help", "record", "lambda", "quiet"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[1]);
        const auto d = run(c.words);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.out, c.out);
    }
}

// --- escaping ----------------------------------------------------------------

// Values that take every path of the escaper: every byte value alone and
// between letters, runs of bytes from 128 up of every length to 4 and across
// ASCII, punctuation, the empty value and control bytes anywhere.
std::vector<std::string> escaper_values() {
    std::vector<std::string> values = {
        "",
        "plain",
        " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "caf\xc3\xa9",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
        "\xb1;\xb1>pwned",
        "\xff\x80",
        "a\xc3\xa9"
        "b\xc3\xa9\xc3\xa9",
        "\nafter",
        "before\nafter",
        "\xc3\xa9\x01\xc3\xa9",
        std::string(300, 'x') + "\xc3\xa9;" + std::string(300, '\xb1'),
    };
    for (int c = 1; c < 256; ++c) {
        const char byte = static_cast<char>(c);
        values.emplace_back(1, byte);
        values.push_back(std::string("a") + byte + "z");
        values.push_back(std::string("\xa1") + byte + "\xa1");
    }
    for (std::size_t n = 1; n <= 4; ++n)
        values.push_back(std::string(n, '\xe4') + "-" + std::string(n, '\x81'));
    return values;
}

struct c_escape {
    std::string word;
    std::string out;
};

c_escape escape_in_c(const std::string &value, std::size_t dstlen) {
    std::vector<char> dst(dstlen, 'X');
    c_escape e;
    e.out = capture_stdout(
        [&] { morv_escape_parameter(value.c_str(), dst.data(), static_cast<int>(dstlen)); });
    e.word = dst.data();
    return e;
}

TEST(Escape, SizeIsTheLeastTheCFunctionNeeds) {
    for (const auto &value : escaper_values()) {
        SCOPED_TRACE("value \"" + morv_test::shown(value.data(), value.size()) + "\"");
        const std::size_t size = morv::escaped_size(value);
        const std::string word = morv::escape(value);
        EXPECT_EQ(size, word.size() + 2);
        // The C function's own answer with room to spare.
        EXPECT_EQ(word, escape_in_c(value, 3 * value.size() + 4).word);
        const auto at_size = escape_in_c(value, size);
        EXPECT_EQ(at_size.word, word);
        EXPECT_EQ(at_size.out, "");
        EXPECT_NE(escape_in_c(value, size - 1).out, "") << "silent one byte below";
    }
}

TEST(Escape, StdStringEndsAtItsFirstControlByte) {
    const std::string value("a b\0c d", 7);
    EXPECT_EQ(morv::escape(value), "a\\ b");
    EXPECT_EQ(morv::escaped_size(value), 6u);
}

// Words a command must carry as they are.
const std::vector<std::string> hostile_words = {
    "",        "two words", "'",   "\"",          "\\",   "$(touch pwned)", "`id`",
    "${HOME}", "*",         "~",   "#comment",    "-n",   "a;b|c&d",        ">pwned",
    "!",       "{a,b}",     "a=b", "caf\xc3\xa9", "\xff", "\xb1;echo x",    "  ",
};

// What a shell (its program and leading words) makes of
// "printf '%s\0' LINE": the words it read.
std::vector<std::string> words_read_by(std::vector<std::string> shell, const std::string &line) {
    shell.insert(shell.end(), {"-c", "printf '%s\\0' " + line});
    const auto run = morv_test::run_program(shell);
    EXPECT_EQ(run.status, 0) << line;
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(run.out.substr(start, end - start));
    return words;
}

TEST(CommandLine, ShellsReadBackEveryWord) {
    const auto line = morv::command_line(hostile_words);
    ASSERT_TRUE(line) << line.error().message();
    const std::vector<std::vector<std::string>> shells = {
        {"/bin/dash"}, {"/bin/bash"}, {"/bin/busybox", "sh"}};
    for (const auto &shell : shells) {
        if (shell[0] == "/bin/busybox" && access(shell[0].c_str(), X_OK) != 0)
            continue; // dash and bash are needed, busybox is welcome
        SCOPED_TRACE(shell[0]);
        EXPECT_EQ(words_read_by(shell, *line), hostile_words);
    }
}

TEST(CommandLine, WordsOneByOneOrAsARange) {
    const std::string name = "my file";
    const char *const argv[] = {"cp", "-a", "my file", "/tmp/x y"};
    const std::list<std::string> listed(std::begin(argv), std::end(argv));
    const std::string expected = "cp \\-a my\\ file \\/tmp\\/x\\ y";
    EXPECT_EQ(morv::command_line("cp", "-a", name, std::string("/tmp/x y")).value(), expected);
    EXPECT_EQ(morv::command_line(argv).value(), expected);
    EXPECT_EQ(morv::command_line(listed).value(), expected);
    EXPECT_EQ(morv::command_line().value(), "");
    EXPECT_EQ(morv::command_line("").value(), "''");
    EXPECT_EQ(morv::command_line(std::vector<std::string>{}).value(), "");
}

TEST(CommandLine, AWordTheEscaperWouldCutIsRefused) {
    const std::string with_nul("rm\0 -rf /", 9);
    const char *const none = nullptr;
    for (const std::string &bad : {std::string("a\nb"), std::string("\t"), std::string("x\x7f"),
                                   std::string("\x1b[0m"), with_nul}) {
        SCOPED_TRACE(morv_test::shown(bad.data(), bad.size()));
        const auto line = morv::command_line("echo", bad);
        EXPECT_FALSE(line);
        EXPECT_EQ(line.error(), std::errc::invalid_argument);
        EXPECT_EQ(morv::command_line(std::vector<std::string>{"echo", bad}).error(),
                  std::errc::invalid_argument);
    }
    EXPECT_EQ(morv::command_line("echo", none).error(), std::errc::invalid_argument);
}

// --- processes ---------------------------------------------------------------

TEST(FindPids, TheWholeListHoweverLong) {
    constexpr int capacity = morv::detail::first_pid_capacity;
    for (const int n : {0, 1, capacity, capacity + 1, 4 * capacity + 1}) {
        SCOPED_TRACE(std::to_string(n) + " processes");
        morv_test::programs sleepers;
        const std::string path = sleepers.install(sleepers.name());
        std::vector<int> started;
        for (int i = 0; i < n; ++i)
            started.push_back(sleepers.start(path));
        const int before = open_descriptor_count();
        auto found = morv::find_pids(sleepers.name());
        EXPECT_EQ(open_descriptor_count(), before);
        ASSERT_TRUE(found) << found.error().message();
        std::sort(found->begin(), found->end());
        std::sort(started.begin(), started.end());
        EXPECT_EQ(*found, started);
    }
}

TEST(FindPids, ErrorsAreTheLookupsOwn) {
    EXPECT_EQ(morv::find_pids(static_cast<const char *>(nullptr)).error(),
              std::errc::invalid_argument);
    // A root without /proc: the C call's message, result and errno.
    temp_tree empty;
    const auto r = morv_test::run_in_chroot(empty.root(), [] {
        int pids[2];
        int count = 0;
        int c_errno = 0;
        const std::string c_out = capture_stdout([&] {
            if (morv_lib_find_pid_by_name("sh", pids, 1, &count) != 0)
                c_errno = errno;
        });
        morv::result<std::vector<int>> found = std::vector<int>();
        const std::string out = capture_stdout([&] { found = morv::find_pids("sh"); });
        return "c " + errno_name(c_errno) + " " + c_out + "; " +
               outcome(found, [](const std::vector<int> &v) { return std::to_string(v.size()); }) +
               " " + out;
    });
    MORV_REQUIRE_CHROOT(r);
    EXPECT_EQ(r.output, "c ENOENT cannot open /proc; error ENOENT cannot open /proc");
}

// --- files -------------------------------------------------------------------

std::string text(const std::string &s) {
    return s;
}

TEST(ReadValue, OneReadOfTheStartAsText) {
    temp_tree t;
    const std::string big(10000, 'b');
    struct value_case {
        std::string content;
        std::size_t max;
        std::string expected;
    };
    const value_case cases[] = {
        {"Linux\n", 4095, "Linux\n"},
        {"0123456789", 4, "0123"},
        {"", 4095, ""},
        {"abc", 0, ""},
        {std::string("ab\0cd", 5), 4095, "ab"}, // the text up to its first NUL
        {big, 4095, big.substr(0, 4095)},
        {big, 9000, big.substr(0, 9000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, max " + std::to_string(c.max));
        t.write("value", c.content);
        const int before = open_descriptor_count();
        EXPECT_EQ(outcome(morv::read_value(t.path("value"), c.max), text), "value " + c.expected);
        EXPECT_EQ(open_descriptor_count(), before);
    }
    EXPECT_EQ(morv::read_value(t.path("value")).value(), big.substr(0, 4095)) << "default size";
}

TEST(ReadValue, ErrorsAreThoseFileReadLeaves) {
    temp_tree t;
    t.mkdir("dir");
    for (const std::string &path : {t.path("missing"), t.path("dir"), t.path("missing/x")}) {
        SCOPED_TRACE(path);
        char buf[16];
        errno = 0;
        ASSERT_EQ(fileRead(path.c_str(), buf, sizeof buf), -1);
        const std::string c_error = "error " + errno_name(errno);
        const int before = open_descriptor_count();
        EXPECT_EQ(outcome(morv::read_value(path), text), c_error);
        EXPECT_EQ(open_descriptor_count(), before);
    }
    EXPECT_EQ(morv::read_value(static_cast<const char *>(nullptr)).error(),
              std::errc::invalid_argument);
    EXPECT_EQ(morv::read_value(t.path("dir"), std::size_t{INT_MAX}).error(),
              std::errc::invalid_argument);
}

// --- flash and eMMC ----------------------------------------------------------

TEST(UniqueFd, ClosesOnEveryPath) {
    const int before = open_descriptor_count();
    const auto open_null = [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); };
    int kept = -1;
    {
        morv::unique_fd none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), -1);

        morv::unique_fd a(open_null());
        const int fd_a = a.get();
        ASSERT_TRUE(a);
        morv::unique_fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fd_a);

        morv::unique_fd c(open_null());
        const int fd_c = c.get();
        c = std::move(b); // closes what c held
        EXPECT_FALSE(is_open(fd_c));
        EXPECT_EQ(c.get(), fd_a);

        auto &self = c;
        c = std::move(self);
        EXPECT_TRUE(is_open(fd_a)) << "self-move closed it";

        c.reset(fd_a); // the same descriptor: kept
        EXPECT_TRUE(is_open(fd_a));
        c.reset(open_null());
        EXPECT_FALSE(is_open(fd_a));

        morv::unique_fd d(open_null());
        kept = d.release();
        EXPECT_FALSE(d);
        c.swap(d);
        EXPECT_FALSE(c);
        EXPECT_TRUE(d);
    }
    EXPECT_TRUE(is_open(kept)) << "a released descriptor is the caller's";
    close(kept);
    EXPECT_EQ(open_descriptor_count(), before);
}

constexpr const char *mtd_listing = "dev:    size   erasesize  name\n"
                                    "mtd0: 00040000 00020000 \"u-boot\"\n"
                                    "mtd1: 00800000 00020000 \"firmware\"\n";

// What open_partition gives for each name, in a tree laid out by make.
std::string partitions_in(const temp_tree &t, const std::vector<std::string> &names) {
    const auto r = morv_test::run_in_chroot(t.root(), [&] {
        std::string all;
        for (const auto &name : names) {
            const int before = open_descriptor_count();
            {
                auto fd = morv::open_partition(name, O_RDONLY | O_CLOEXEC);
                all += outcome(
                    fd, [](const morv::unique_fd &f) { return morv_test::read_all(f.get()); });
            }
            all += open_descriptor_count() == before ? "\n" : " leaked\n";
        }
        return all;
    });
    if (!r.ran)
        return "skip: " + r.skip_reason;
    return r.output;
}

TEST(OpenPartition, TheListedDeviceOrTheCallsError) {
    temp_tree t;
    t.write("proc/mtd", mtd_listing);
    t.write("dev/mtd0", "boot loader");
    t.write("dev/mtd1", "firmware image");
    const std::string got = partitions_in(t, {"firmware", "u-boot", "/dev/mtd0", "missing", ""});
    if (got.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, "value firmware image\nvalue boot loader\nvalue boot loader\n"
                   "error ENOENT\nerror ENOENT\n");

    // A listing that cannot be read opens nothing.
    temp_tree unreadable;
    unreadable.mkdir("proc/mtd");
    unreadable.write("firmware", "a file of that name");
    EXPECT_EQ(partitions_in(unreadable, {"firmware"}), "error EISDIR\n");

    EXPECT_EQ(morv::open_partition(static_cast<const char *>(nullptr), O_RDONLY).error(),
              std::errc::invalid_argument);
}

TEST(HasEmmc, FalseOnlyWhereThereIsNone) {
    struct layout {
        const char *what;
        void (*make)(const temp_tree &);
        const char *expected;
    };
    const layout layouts[] = {
        {"device directory", [](const temp_tree &t) { t.mkdir("sys/class/block/mmcblk0"); },
         "value true"},
        {"absent", [](const temp_tree &t) { t.mkdir("sys/class/block"); }, "value false"},
        {"regular file", [](const temp_tree &t) { t.write("sys/class/block/mmcblk0", "x"); },
         "value false"},
        {"no directory on the way", [](const temp_tree &t) { t.write("sys/class", "x"); },
         "value false"},
        {"link loop", [](const temp_tree &t) { t.symlink("sys/class/block/mmcblk0", "mmcblk0"); },
         "error ELOOP"},
    };
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        temp_tree t;
        l.make(t);
        const auto r = morv_test::run_in_chroot(t.root(), [] {
            const int before = open_descriptor_count();
            const auto present = morv::has_emmc();
            return outcome(present, [](bool b) { return std::string(b ? "true" : "false"); }) +
                   (open_descriptor_count() == before ? "" : " leaked");
        });
        MORV_REQUIRE_CHROOT(r);
        EXPECT_EQ(r.output, l.expected);
    }
}

} // namespace
