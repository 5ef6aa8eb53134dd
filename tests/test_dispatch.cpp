// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "morv_lib_utility.h"

using morv_test::capture_stdout;

namespace {

// Checks how subcmd() picks a table row by the second word, when it runs that row's handler, and
// what it prints and returns otherwise. Tests build a subcmd_entry table closed by end_row and
// usually go through run(), which passes a private copy of the words to subcmd() and returns its
// result with the captured output. What a handler received travels through the shared current_log
// pointer, so a test must point it at a live call_log before any dispatch that can reach
// recording_handler. The last tests cover morv_lib_help, both as a table row and called directly.
struct call_log {
    int calls = 0;
    int argc = 0;
    std::vector<std::string> argv;
    void *ctx = nullptr;
};

call_log *current_log;

// Copies the words as strings, because the argument vector that run() passes is gone by the time a
// test inspects the log. The result 7 differs from the 0 of a row without a handler and the -1 of
// a refused call, so seeing it shows that the handler's own value was handed back.
int recording_handler(int argc, char **argv, void *ctx) {
    call_log &log = *current_log;
    ++log.calls;
    log.argc = argc;
    log.argv.assign(argv, argv + argc);
    log.ctx = ctx;
    return 7;
}

// An argument vector that owns its words, like the one main() receives.
class args {
  public:
    args(std::initializer_list<const char *> words) : words_(words.begin(), words.end()) {
        relink();
    }
    // The pointers must be rebuilt over the copied strings; a memberwise copy would keep pointing
    // into the source object. Declaring this constructor also suppresses the implicit move, so
    // moves copy and relink as well.
    args(const args &other) : words_(other.words_) { relink(); }
    args &operator=(const args &) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }

  private:
    // Appends without clearing, so it may run only once per object, after words_ is final:
    // changing the strings later could leave ptrs_ dangling. The closing null matches main()'s
    // argv and is not counted by argc().
    void relink() {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }

    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

struct dispatch_outcome {
    int result;
    std::string out;
};

// Takes the words by value, so the callee gets writable strings without touching the caller's,
// which the case tables reuse.
dispatch_outcome run(const subcmd_entry *table, args a, void *ctx = nullptr) {
    dispatch_outcome o{};
    o.out = capture_stdout([&] { o.result = subcmd(table, a.argc(), a.argv(), ctx); });
    return o;
}

// Builds one expected row of four 25-character columns: the second name starts at offset 25, the
// fourth at 75. Each name overwrites as many blanks as it has characters, up to 25, so the row
// stays 100 wide. Pass at most four names; a fifth would land at offset 100 and lengthen the line.
std::string listing_line(std::initializer_list<std::string> names) {
    std::string line(100, ' ');
    std::size_t col = 0;
    for (const auto &n : names)
        line.replace(col++ * 25, std::min<std::size_t>(n.size(), 25), n.substr(0, 25));
    return line + "\n";
}

constexpr subcmd_entry end_row{};

TEST(Listing, EmptyOrNullTablePrintsOnlyTheHeading) {
    const subcmd_entry empty[] = {end_row};
    // The cast gives both list elements the same type; a bare nullptr would make the deduction
    // fail.
    for (const subcmd_entry *table : {empty, static_cast<const subcmd_entry *>(nullptr)}) {
        SCOPED_TRACE(table == nullptr ? "null table" : "empty table");
        for (auto a : {args{"tool"}, args{"tool", "anything"}}) {
            const auto o = run(table, a);
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.out, "valid subcommands:\n");
        }
    }
}

TEST(Listing, FourColumnsOfFixedWidth) {
    const subcmd_entry five[] = {
        {"one", nullptr, nullptr, 0, nullptr},   {"two", nullptr, nullptr, 0, nullptr},
        {"three", nullptr, nullptr, 0, nullptr}, {"four", nullptr, nullptr, 0, nullptr},
        {"five", nullptr, nullptr, 0, nullptr},  end_row};
    const auto o = run(five, {"tool"});
    EXPECT_EQ(o.result, -1);
    const std::string first = listing_line({"one", "two", "three", "four"});
    const std::string second = listing_line({"five"});
    ASSERT_EQ(first.size(), 101u);
    EXPECT_EQ(second, "five" + std::string(96, ' ') + "\n");
    EXPECT_EQ(o.out, "valid subcommands:\n" + first + second);

    // Exactly four rows: one line and no empty one after it.
    const subcmd_entry four[] = {five[0], five[1], five[2], five[3], end_row};
    // An unknown word leads to the same listing as a missing one.
    EXPECT_EQ(run(four, {"tool", "six"}).out, "valid subcommands:\n" + first);
}

TEST(Listing, LongNamesFillTheirColumnAndAreCut) {
    const std::string exact(25, 'x');
    const std::string longer = std::string(25, 'y') + "TAIL!";
    const subcmd_entry table[] = {{exact.c_str(), nullptr, nullptr, 0, nullptr},
                                  {"next", nullptr, nullptr, 0, nullptr},
                                  {longer.c_str(), nullptr, nullptr, 0, nullptr},
                                  end_row};
    const auto o = run(table, {"tool"});
    // A 25-character name leaves no gap, so "next" follows it directly. The widths add up to 25 +
    // (4 + 21) + 25 + 25 = 100: "TAIL!" is dropped and the fourth column stays blank.
    EXPECT_EQ(o.out, "valid subcommands:\n" + exact + "next" + std::string(21, ' ') +
                         std::string(25, 'y') + std::string(25, ' ') + "\n");
}

TEST(Dispatch, MinimumWordsDecideWhetherTheHandlerRuns) {
    struct row_case {
        int min_args;
        args words;
        bool called;
        const char *printed;
    };
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal. Negative minimums behave like 0.
    std::vector<row_case> cases = {
        {0, {"tool", "cmd"}, true, ""},
        {2, {"tool", "cmd", "a"}, false, "Usage: cmd A B\n"},
        {2, {"tool", "cmd", "a", "b"}, true, ""},
        {2, {"tool", "cmd", "a", "b", "c"}, true, ""},
        {-1, {"tool", "cmd"}, true, ""},
        {-2147483647 - 1, {"tool", "cmd"}, true, ""},
        {1, {"tool", "cmd"}, false, "Usage: cmd A B\n"},
    };
    // The rule as the header and subcmd(3) state it: the handler runs when at
    // least min_args words follow the sub-command word.
    const std::vector<args> followed_by = {{"tool", "cmd"},
                                           {"tool", "cmd", "a"},
                                           {"tool", "cmd", "a", "b"},
                                           {"tool", "cmd", "a", "b", "c"}};
    // Adds 5 x 4 = 20 combinations. With min_args 2, one following word gives the usage line,
    // while two or three run the handler.
    for (int min_args = 0; min_args <= 4; ++min_args)
        for (std::size_t words = 0; words < followed_by.size(); ++words) {
            const bool at_least = static_cast<int>(words) >= min_args;
            cases.push_back(
                {min_args, followed_by[words], at_least, at_least ? "" : "Usage: cmd A B\n"});
        }
    for (auto &c : cases) {
        SCOPED_TRACE("min_args " + std::to_string(c.min_args) + ", argc " +
                     std::to_string(c.words.argc()));
        call_log log;
        current_log = &log;
        const subcmd_entry table[] = {{"cmd", recording_handler, nullptr, c.min_args, "cmd A B"},
                                      end_row};
        int ctx_target = 0;
        const int argc = c.words.argc();
        const auto o = run(table, c.words, &ctx_target);
        EXPECT_EQ(o.out, c.printed);
        // Must be an ASSERT: if the handler was not called, log.argv is empty and front() below
        // would be undefined.
        ASSERT_EQ(log.calls, c.called ? 1 : 0);
        if (!c.called) {
            EXPECT_EQ(o.result, -1);
            continue;
        }
        EXPECT_EQ(o.result, 7);
        // The program name is dropped: "tool cmd a b" has argc 4 and the handler sees 3, starting
        // at "cmd".
        EXPECT_EQ(log.argc, argc - 1);
        EXPECT_EQ(log.argv.front(), "cmd");
        EXPECT_EQ(log.ctx, &ctx_target);
    }
}

TEST(Dispatch, HandlerSeesTheShiftedWords) {
    call_log log;
    current_log = &log;
    const subcmd_entry table[] = {{"cp", recording_handler, nullptr, 2, "cp A B"}, end_row};
    EXPECT_EQ(run(table, {"tool", "cp", "a", "b"}).result, 7);
    EXPECT_EQ(log.argv, (std::vector<std::string>{"cp", "a", "b"}));
}

TEST(Dispatch, TooFewWordsWithoutUsagePrintsNothing) {
    call_log log;
    current_log = &log;
    const subcmd_entry table[] = {{"cmd", recording_handler, nullptr, 3, nullptr}, end_row};
    const auto o = run(table, {"tool", "cmd", "a"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(log.calls, 0);
}

TEST(Dispatch, RowWithoutHandlerSucceedsSilently) {
    const subcmd_entry table[] = {{"cmd", nullptr, nullptr, 0, "cmd"}, end_row};
    const auto o = run(table, {"tool", "cmd"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "");
}

TEST(Dispatch, OnlyTheExactWordMatchesAndTheFirstRowWins) {
    call_log log;
    current_log = &log;
    // The duplicate rows differ in outcome: the first yields 7, the second has no handler and
    // would yield 0, so the result tells which one was chosen. Both still appear in the listing.
    const subcmd_entry table[] = {{"help", recording_handler, nullptr, 0, "first"},
                                  {"help", nullptr, nullptr, 0, "second"},
                                  end_row};
    // Covers a case difference, a prefix, a longer word and an empty word.
    for (const char *word : {"Help", "hel", "helpx", ""}) {
        SCOPED_TRACE(word);
        const auto o = run(table, {"tool", word});
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, "valid subcommands:\n" + listing_line({"help", "help"}));
    }
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(run(table, {"tool", "help"}).result, 7);
    EXPECT_EQ(log.calls, 1);
}

TEST(Dispatch, NoArgumentsToWorkOn) {
    const subcmd_entry table[] = {{"cmd", nullptr, nullptr, 0, "cmd"}, end_row};
    char *empty[] = {nullptr};
    const std::string nothing = "SUBCMD - Don't know what to do?\n";
    const std::string listing = "valid subcommands:\n" + morv_test::listing_line({"cmd"});
    const struct {
        int argc;
        char **argv;
        const std::string &expected;
    } cases[] = {{0, empty, nothing},
                 {-1, empty, nothing},
                 {3, nullptr, nothing},
                 // With argc 1 there is no word to read: argv is not looked at.
                 {1, nullptr, listing}};
    for (const auto &c : cases) {
        SCOPED_TRACE("argc " + std::to_string(c.argc));
        int result = 0;
        // Calls subcmd() directly because args cannot express a negative count or a null argv.
        const auto out = capture_stdout([&] { result = subcmd(table, c.argc, c.argv, nullptr); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Help, PrintsEveryRowsUsageThroughDispatch) {
    const subcmd_entry table[] = {{"help", morv_lib_help, nullptr, 0, "help"},
                                  {"read", nullptr, nullptr, 1, "read PATH"},
                                  {"quiet", nullptr, nullptr, 0, nullptr},
                                  end_row};
    // The table doubles as the context, which is where morv_lib_help finds the rows to print. The
    // cast is needed because ctx is a non-const void pointer. A row without usage text still gets
    // its line, with nothing after the colon.
    const auto o = run(table, {"tool", "help"}, const_cast<subcmd_entry *>(table));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "Usage:\n help: help\n read: read PATH\n quiet: \n");
}

TEST(Help, NullContextPrintsTheHeadingOnly) {
    // Starts at -1 so that the expected 0 can only come from the call.
    int result = -1;
    const auto out = capture_stdout([&] { result = morv_lib_help(0, nullptr, nullptr); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "Usage:\n");
}

} // namespace
