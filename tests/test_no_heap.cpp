// SPDX-License-Identifier: MIT
// Counts heap calls made during each exported function by interposing the
// allocator for the whole process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "morv/utility.hpp"
#include "morv_lib_utility.h"

extern "C" {
// glibc's own allocator under its internal names. The replacements below forward to these, because
// calling plain malloc from inside the replacement malloc would recurse without end.
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace {

struct heap_counts {
    // Counted on entry, before the C library answers, so a request that fails counts too.
    long allocations = 0; // malloc, calloc and realloc of a null pointer
    long frees = 0;       // free of a non-null pointer
    // Kept apart from the other two, so that growing a block does not upset the comparison of
    // allocations with frees.
    long other = 0;       // realloc of a live block
};

// Only the thread that sets it counts; gtest's own work stays outside.
thread_local bool counting = false;
// Constant initialisers and no destructor: touching this from inside malloc runs no set-up code
// that could itself allocate.
thread_local heap_counts counts;

// Runs fn with counting on and returns a copy of this thread's totals. Calls must not nest: an
// inner one would reset the totals and switch counting off for the rest of the outer one. fn has
// to return normally, since only the line after it ends the counting.
template <class Fn> heap_counts heap_calls(Fn &&fn) {
    std::fflush(stdout);
    counts = {};
    counting = true;
    fn();
    counting = false;
    return counts;
}

} // namespace

// Defined with C linkage in the program itself, so the dynamic linker binds the shared libraries'
// calls here as well, among them those made by operator new.
extern "C" void *malloc(std::size_t n) {
    if (counting)
        ++counts.allocations;
    return __libc_malloc(n);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
    if (counting)
        ++counts.allocations;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, std::size_t n) {
    // The conditional yields the field itself, not a copy, so the increment lands in it:
    // realloc(nullptr, 32) adds to allocations, realloc(p, 64) to other.
    if (counting)
        ++(p == nullptr ? counts.allocations : counts.other);
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) {
    // Freeing null releases nothing; counting it would make frees exceed allocations where nothing
    // is wrong.
    if (counting && p != nullptr)
        ++counts.frees;
    __libc_free(p);
}

namespace {

class NoHeap : public ::testing::Test {
  protected:
    void SetUp() override {
        // Standard output's buffer is made on first use; make it exist.
        std::printf("[ INFO     ] counting heap calls\n");
        std::fflush(stdout);
    }
};

// Guards the tests that expect zero: if the replacements were not in use, those would pass without
// measuring anything.
TEST_F(NoHeap, InterpositionSeesTheCallsItCounts) {
    const auto c = heap_calls([] {
        // The volatile pointer stops the compiler from removing the matched malloc and free, which
        // would leave both counts at 0.
        void *volatile block = malloc(16);
        free(block);
    });
    EXPECT_EQ(c.allocations, 1);
    EXPECT_EQ(c.frees, 1);
}

TEST_F(NoHeap, DispatchReadingProbingAndEscapingNeverAllocate) {
    const subcmd_entry table[] = {{"help", morv_lib_help, nullptr, 0, "help"},
                                  {"cp", nullptr, nullptr, 2, "cp A B"},
                                  {nullptr, nullptr, nullptr, 0, nullptr}};
    char tool[] = "tool", help[] = "help", cp[] = "cp", other[] = "other";
    char *help_argv[] = {tool, help, nullptr};
    char *cp_argv[] = {tool, cp, nullptr};
    char *other_argv[] = {tool, other, nullptr};
    char buf[64];
    // Built before counting starts, so that the string's own storage can never be charged to the
    // calls under test.
    const std::string value = "a b 'c' \xe3\x80\x80";

    const auto c = heap_calls([&] {
        (void)subcmd(table, 2, help_argv, const_cast<subcmd_entry *>(table));
        (void)subcmd(table, 2, cp_argv, nullptr);
        (void)subcmd(table, 2, other_argv, nullptr);
        (void)morv_lib_help(0, nullptr, const_cast<subcmd_entry *>(table));
        (void)fileRead("/proc/sys/kernel/ostype", buf, sizeof buf);
        (void)fileRead("/nonexistent", buf, sizeof buf);
        (void)is_emmc_blk();
        morv_escape_parameter(value.c_str(), buf, sizeof buf);
        // The value is 11 bytes long, so a 4-byte buffer exercises the case where the result does
        // not fit.
        morv_escape_parameter(value.c_str(), buf, 4);
        morv_escape_parameter(nullptr, buf, 4);
    });
    EXPECT_EQ(c.allocations + c.frees + c.other, 0);
}

TEST_F(NoHeap, LookupFreesWhatTheDirectoryStreamTook) {
    int pids[9];
    int count = 0;
    const auto c = heap_calls([&] { (void)morv_lib_find_pid_by_name("init", pids, 8, &count); });
    // Also holds at 0 and 0, when no stream was opened.
    EXPECT_EQ(c.allocations, c.frees);
    EXPECT_LE(c.allocations, 1) << "more than opendir's own block";
    EXPECT_EQ(c.other, 0);
}

TEST_F(NoHeap, PartitionOpenFreesWhatTheListingStreamTook) {
    morv_test::temp_tree t;
    t.write("dev/mtd1", "kernel");
    t.write("proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd0: 00040000 00020000 \"u-boot\"\n"
                        "mtd1: 00400000 00020000 \"kernel\"\n");
    // The body hands back a string, so the counts travel as text and are parsed again below. That
    // text is built after heap_calls has returned and is not counted.
    const auto r = morv_test::run_in_chroot(t.root(), [] {
        const auto c = heap_calls([] {
            for (const char *name : {"kernel", "nothing", ""}) {
                const int fd = mtd_open(name, O_RDONLY);
                if (fd >= 0)
                    close(fd);
            }
        });
        return std::to_string(c.allocations) + " " + std::to_string(c.frees) + " " +
               std::to_string(c.other);
    });
    MORV_REQUIRE_CHROOT(r);
    long allocations = -1, frees = -1, other = -1;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "%ld %ld %ld", &allocations, &frees, &other), 3)
        << r.output;
    EXPECT_EQ(allocations, frees);
    // fopen's FILE and its buffer, for the two names that read the listing.
    EXPECT_LE(allocations, 4);
    EXPECT_EQ(other, 0);
}

// What each function of the C++ layer allocates, measured and printed: what
// it returns, and what the C calls' streams take and give back.
TEST_F(NoHeap, TheCppLayerAllocatesWhatItSays) {
    static constexpr auto table = morv::commands({{"help", morv::help, 0, "help"}});
    char tool[] = "tool", help[] = "help";
    char *argv[] = {tool, help, nullptr};
    const std::string long_value(100, ';');
    struct measured {
        const char *what;
        heap_counts counts;
        long most; // allocations at most
        bool all_freed;
    };
    int state = 0;
    morv::result<std::string> kept = std::string();
    morv::result<morv::found<int>> pids = morv::found<int>();
    const measured rows[] = {
        {"dispatch", heap_calls([&] { (void)morv::dispatch(table, 2, argv); }), 0, true},
        {"dispatch with state", heap_calls([&] { (void)morv::dispatch(table, 2, argv, state); }), 0,
         true},
        {"escaped_size", heap_calls([&] { (void)morv::escaped_size(long_value); }), 0, true},
        {"escape, a short word", heap_calls([&] { kept = morv::escape("a b"); }), 0, true},
        {"escape, a long word", heap_calls([&] { kept = morv::escape(long_value); }), 1, false},
        {"escape of a string_view",
         heap_calls([&] { kept = morv::escape(std::string_view(long_value)); }), 2, false},
        {"command_line of 3 words",
         heap_calls([&] { kept = morv::command_line("cp", "-a", long_value); }), 3, false},
        {"find_pids", heap_calls([&] { pids = morv::find_pids("init"); }), 2, false},
        {"read_value", heap_calls([&] { kept = morv::read_value("/proc/sys/kernel/ostype"); }), 2,
         false},
        // fopen()'s stream and buffer for the listing, read twice where
        // there is one: for the exact name, then by mtd_open().
        {"open_partition", heap_calls([&] { (void)morv::open_partition("/dev/null"); }), 4, true},
        {"has_emmc", heap_calls([&] { (void)morv::has_emmc(); }), 0, true},
        // find_pids' vector and stream, and the vector of handles.
        {"find_processes", heap_calls([&] { (void)morv::find_processes("init"); }), 3, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::printf("[ INFO     ] %s: %ld allocations, %ld frees, %ld reallocations\n", r.what,
                    r.counts.allocations, r.counts.frees, r.counts.other);
        EXPECT_LE(r.counts.allocations, r.most);
        if (r.all_freed) {
            EXPECT_EQ(r.counts.allocations, r.counts.frees);
        }
    }
}

} // namespace
