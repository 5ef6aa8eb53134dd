// SPDX-License-Identifier: MIT
// The C++ layer, against the same fixtures and real processes as the C
// tests: each function's results, its errors as the errno the C call
// leaves, and descriptors closed on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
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
    if (!r.has_value())
        return "error " + errno_name(r.error().value()) +
               (r.error().category() == std::generic_category() ? "" : " (not generic)");
    EXPECT_FALSE(r.error()) << "a value with an error";
    return "value " + show(*r);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// --- result ----------------------------------------------------------------

std::error_code generic(int err) {
    return {err, std::generic_category()};
}

TEST(Result, HoldsAValueOrTheError) {
    const morv::result<std::string> value = std::string("text");
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(static_cast<bool>(value));
    EXPECT_EQ(value.value(), "text");
    EXPECT_EQ(value->size(), 4u);
    EXPECT_FALSE(value.error());

    const morv::result<std::string> error = morv::unexpected(generic(EACCES));
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), std::errc::permission_denied);
    EXPECT_EQ(error.error().category(), std::generic_category());
    EXPECT_EQ(error.value_or("fallback"), "fallback");
    EXPECT_EQ(value.value_or("fallback"), "text");
    // Of a temporary, as a caller writes find_pids(name).value_or(...).
    EXPECT_EQ(morv::result<std::string>("value").value_or("fallback"), "value");
    EXPECT_EQ(morv::result<std::string>(morv::unexpected(generic(EIO))).value_or("fallback"),
              "fallback");
    EXPECT_EQ(error.error_or(generic(EIO)), std::errc::permission_denied);
    EXPECT_EQ(value.error_or(generic(EIO)), std::errc::io_error);

    // An error of 0 would be a failure that says success.
    const morv::result<int> zero = morv::unexpected(std::error_code());
    EXPECT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), std::errc::io_error);

    // An error code as the value is a value: errors come only with the tag.
    const morv::result<std::error_code> code = generic(EIO);
    EXPECT_TRUE(code.has_value());
    EXPECT_FALSE(code.error());
}

TEST(Result, ComparesTransformsAndChains) {
    const morv::result<int> three = 3;
    const morv::result<int> none = morv::unexpected(generic(ENOENT));
    EXPECT_TRUE(three == 3);
    EXPECT_TRUE(3 == three);
    EXPECT_TRUE(three != 4);
    EXPECT_FALSE(none == 3) << "an error equals no value";
    EXPECT_TRUE(none != 3);
    // Not even the one its unused storage holds: zeroed, in static storage.
    static const morv::result<int> error_in_zeroed_memory = morv::unexpected(generic(ENOENT));
    EXPECT_FALSE(error_in_zeroed_memory == 0);
    EXPECT_FALSE(0 == error_in_zeroed_memory);
    EXPECT_TRUE(error_in_zeroed_memory != 0);
    // Compared as *r == v, the value not made a T first; integers by value.
    EXPECT_FALSE(three == 3.5);
    EXPECT_TRUE(three == 3.0);
    EXPECT_FALSE(morv::result<unsigned>(UINT_MAX) == -1);
    EXPECT_FALSE(-1 == morv::result<unsigned>(UINT_MAX));
    EXPECT_TRUE(morv::result<unsigned>(UINT_MAX) != -1);
    EXPECT_FALSE(morv::result<int>(-1) == UINT_MAX);
    for (const int v : {0, 5}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(morv::result<int>(v) == static_cast<unsigned>(v));
        EXPECT_FALSE(morv::result<int>(v) == static_cast<unsigned>(v) + 1u);
        EXPECT_TRUE(morv::result<unsigned>(static_cast<unsigned>(v)) == v);
        EXPECT_FALSE(morv::result<unsigned>(static_cast<unsigned>(v)) == v + 1);
    }
    EXPECT_TRUE(morv::result<long long>(-1) == -1);
    EXPECT_TRUE(morv::result<std::uint8_t>(200) == 200);
    EXPECT_TRUE(morv::result<std::string>("abc") == "abc");
    EXPECT_TRUE(morv::result<bool>(true) == true);

    const auto twice = [](int v) { return 2 * v; };
    EXPECT_EQ(three.transform(twice), 6);
    EXPECT_EQ(none.transform(twice).error(), std::errc::no_such_file_or_directory);
    const auto halve = [](int v) -> morv::result<int> {
        if (v % 2 != 0)
            return morv::unexpected(generic(EDOM));
        return v / 2;
    };
    EXPECT_EQ(three.and_then(halve).error(), std::errc::argument_out_of_domain);
    EXPECT_EQ(morv::result<int>(8).and_then(halve), 4);
    EXPECT_EQ(none.and_then(halve).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(morv::result<std::string>("moved").transform([](std::string &&s) { return s + "!"; }),
              "moved!");
    // The error of a temporary goes on as the error of a temporary value does.
    EXPECT_EQ(morv::result<int>(morv::unexpected(generic(ENOENT))).transform(twice).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(morv::result<int>(morv::unexpected(generic(ENOENT))).and_then(halve).error(),
              std::errc::no_such_file_or_directory);
}

// What a tool author writes first: the accessors of a temporary give the
// value itself, so that nothing refers into the destroyed result.
static_assert(std::is_same_v<decltype(std::declval<morv::result<std::vector<int>>>().value()),
                             std::vector<int>>);
static_assert(std::is_same_v<decltype(*std::declval<morv::result<std::string>>()), std::string>);
static_assert(
    std::is_same_v<decltype(std::declval<const morv::result<std::string>>().value()), std::string>);
static_assert(
    std::is_same_v<decltype(std::declval<morv::result<std::string> &>().value()), std::string &>);

morv::result<std::vector<int>> three_ids() {
    return std::vector<int>{11, 12, 13};
}
morv::result<std::string> a_text() {
    return std::string(100, 't'); // on the heap, so that a dangling read shows under ASan
}

TEST(Result, TemporariesGiveLivingValues) {
    int sum = 0;
    for (const int pid : three_ids().value())
        sum += pid;
    EXPECT_EQ(sum, 36);
    const auto &text = *a_text();
    EXPECT_EQ(text, std::string(100, 't'));
    const auto &same = a_text().value();
    EXPECT_EQ(same.size(), 100u);
}

TEST(ResultDeathTest, TheValueOfAnErrorEndsTheProgramSayingWhy) {
    morv::result<int> error = morv::unexpected(generic(ENOENT));
    const morv::result<int> &const_error = error;
    const char *why = "value\\(\\) of an error: No such file or directory";
    EXPECT_DEATH((void)error.value(), why);
    EXPECT_DEATH((void)const_error.value(), why);
    EXPECT_DEATH((void)std::move(error).value(), why);
    EXPECT_DEATH((void)std::move(const_error).value(), why);
    EXPECT_DEATH((void)morv::find_pids(static_cast<const char *>(nullptr)).value(),
                 "Invalid argument");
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

// A tool's own state reaches its handlers, and help still reads the table.
struct tool_state {
    int calls = 0;
    std::string last;
};

int stateful(int, char **argv, void *ctx) {
    tool_state *state = morv::state<tool_state>(ctx);
    if (state == nullptr)
        return -7;
    ++state->calls;
    state->last = argv[1];
    return 5;
}

constexpr auto stateful_table = morv::commands({
    {"help", morv::help, 0, "help"},
    {"set", stateful, 1, "set VALUE"},
});

TEST(Dispatch, HandsTheToolsStateToItsHandlers) {
    tool_state state;
    std::string set[] = {"tool", "set", "on"};
    std::string help[] = {"tool", "help"};
    char *set_argv[] = {set[0].data(), set[1].data(), set[2].data(), nullptr};
    char *help_argv[] = {help[0].data(), help[1].data(), nullptr};
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = morv::dispatch(stateful_table, 3, set_argv, state); }), "");
    EXPECT_EQ(r, 5);
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(state.last, "on");
    EXPECT_EQ(capture_stdout([&] { r = morv::dispatch(stateful_table, 2, help_argv, state); }),
              "Usage:\n help: help\n set: set VALUE\n");
    EXPECT_EQ(r, 0);
    // Without state, a handler is told so rather than handed the table.
    EXPECT_EQ(morv::dispatch(stateful_table, 3, set_argv), -7);
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(morv::state<tool_state>(nullptr), nullptr);
}

// What a handler gets back is what was given, as it was given: a const
// state is no mutable one, and another type is none.
struct settings {
    int level;
};
const settings *seen_const = nullptr;
settings *seen_mutable = nullptr;
int *seen_other = nullptr;
const int *seen_other_const = nullptr;
int inspect(int, char **, void *ctx) {
    seen_const = morv::state<const settings>(ctx);
    seen_mutable = morv::state<settings>(ctx);
    seen_other = morv::state<int>(ctx);
    seen_other_const = morv::state<const int>(ctx);
    return 0;
}
constexpr auto inspect_table = morv::commands({{"inspect", inspect, 0, "inspect"}});

TEST(Dispatch, TheStateComesBackAsTheTypeItWasGiven) {
    std::string word[] = {"tool", "inspect"};
    char *argv[] = {word[0].data(), word[1].data(), nullptr};
    static const settings fixed{3};
    settings changing{4};
    struct row {
        const char *what;
        std::function<int()> dispatch;
        const settings *as_const;
        settings *as_mutable;
    };
    const row rows[] = {
        {"const state", [&] { return morv::dispatch(inspect_table, 2, argv, fixed); }, &fixed,
         nullptr},
        {"mutable state", [&] { return morv::dispatch(inspect_table, 2, argv, changing); },
         &changing, &changing},
        {"no state", [&] { return morv::dispatch(inspect_table, 2, argv); }, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        seen_other = reinterpret_cast<int *>(&changing);
        seen_other_const = seen_other;
        EXPECT_EQ(r.dispatch(), 0);
        EXPECT_EQ(seen_const, r.as_const);
        EXPECT_EQ(seen_mutable, r.as_mutable);
        EXPECT_EQ(seen_other, nullptr) << "another type is no state";
        EXPECT_EQ(seen_other_const, nullptr) << "another type is no state, const or not";
    }
}

TEST(DispatchDeathTest, ARowThatCouldNeverBeChosenIsRefusedAtRunTimeToo) {
    // Not constant, so made at run time: compile-time tables refuse these
    // rows in the compile-fail table.
    morv::command unnamed[] = {{"a", recorder, 0, "a"}, {nullptr, recorder, 0, "x"}};
    morv::command twice[] = {
        {"a", recorder, 0, "a"}, {"b", recorder, 0, "b"}, {"a", nullptr, 0, ""}};
    EXPECT_DEATH((void)morv::commands(unnamed), "without a name");
    EXPECT_DEATH((void)morv::commands(twice), "never chosen");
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
    // The costliest pattern: every byte from 128 up a run of its own, 2.5
    // bytes a byte; and bytes from 128 up alone, 3 bytes a byte.
    std::string costly;
    for (int i = 0; i < 200; ++i)
        costly += "\xb1;";
    values.push_back(costly);
    values.push_back(costly + "\xb1");
    values.push_back(";" + costly);
    // Longer than a command line: escape() has no such limit.
    values.emplace_back(131072, 'a');
    return values;
}

// Every byte that ends a value in the C escaper.
const std::string controls = [] {
    std::string c(32, '\0');
    for (std::size_t i = 0; i < c.size(); ++i)
        c[i] = static_cast<char>(i);
    return c + '\x7f';
}();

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
        const std::string cut = value.substr(0, value.find_first_of(controls));
        const auto escaped = morv::escape(cut);
        ASSERT_TRUE(escaped) << escaped.error().message();
        const std::string word = *escaped;
        EXPECT_EQ(size, word.size() + 2);
        // The C function's own answer with room to spare.
        EXPECT_EQ(word, escape_in_c(value, 3 * value.size() + 4).word);
        const auto at_size = escape_in_c(value, size);
        EXPECT_EQ(at_size.word, word);
        EXPECT_EQ(at_size.out, "");
        EXPECT_NE(escape_in_c(value, size - 1).out, "") << "silent one byte below";
    }
}

TEST(Escape, AValueTheEscaperWouldCutIsRefused) {
    // The size is the C function's, which ends the value at a control byte.
    EXPECT_EQ(morv::escaped_size(std::string("a b\0c d", 7)), 6u);
    EXPECT_EQ(morv::escaped_size(static_cast<const char *>(nullptr)), 0u);
    // escape() gives the whole word or none: "rm -f " + a cut word removes
    // another file.
    const std::string with_nul("report\0old", 10);
    const char *const none = nullptr;
    for (const std::string &bad : {std::string("DIR/report\nold"), std::string("\t"),
                                   std::string("x\x7f"), std::string("\x1b[0m"), with_nul}) {
        SCOPED_TRACE(morv_test::shown(bad.data(), bad.size()));
        EXPECT_EQ(morv::escape(bad).error(), std::errc::invalid_argument);
        EXPECT_EQ(morv::escape(std::string_view(bad)).error(), std::errc::invalid_argument);
        if (bad.find('\0') == std::string::npos) {
            EXPECT_EQ(morv::escape(bad.c_str()).error(), std::errc::invalid_argument);
        }
    }
    EXPECT_EQ(morv::escape(none).error(), std::errc::invalid_argument);

    // Wherever the byte is, and whatever the length: the scan for control
    // bytes reads the value in blocks and words, and the end of a block
    // overlaps another.  The bytes either side of the control bytes pass;
    // a std::string_view is read to its end and not beyond, where the
    // buffer has a control byte.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 50; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {63, 64, 65, 79, 255, 256, 4101});
    for (const std::size_t n : lengths) {
        const std::size_t step = n > 50 ? n / 7 : 1;
        std::vector<std::size_t> positions;
        for (std::size_t at = 0; at < n; at += step)
            positions.push_back(at);
        if ((n - 1) % step != 0)
            positions.push_back(n - 1);
        for (const std::size_t at : positions) {
            for (const int byte : {0x00, 0x1F, 0x7F, 0x20, 0x7E, 0x80, 0xFF}) {
                std::string buffer(n, 'a');
                buffer[at] = static_cast<char>(byte);
                const std::string value = buffer;
                buffer += '\n';
                const std::string_view view(buffer.data(), n);
                SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at) + " of " +
                             std::to_string(n));
                if (byte < 0x20 || byte == 0x7F) {
                    EXPECT_EQ(morv::escape(value).error(), std::errc::invalid_argument);
                    EXPECT_EQ(morv::escape(view).error(), std::errc::invalid_argument);
                } else {
                    // Room to spare, so silent (the table above proves it).
                    std::vector<char> dst(3 * n + 4);
                    morv_escape_parameter(value.c_str(), dst.data(), static_cast<int>(dst.size()));
                    const std::string word = dst.data();
                    EXPECT_EQ(morv::escape(value), word);
                    EXPECT_EQ(morv::escape(view), word);
                    EXPECT_EQ(morv::escape(value.c_str()), word);
                }
            }
        }
    }
}

TEST(Escape, StringViewsNeedNoTerminator) {
    const std::string text = "a b;rest";
    EXPECT_EQ(morv::escape(std::string_view(text).substr(0, 3)), "a\\ b");
    EXPECT_EQ(morv::escaped_size(std::string_view(text).substr(0, 3)), 6u);
    EXPECT_EQ(morv::escape(std::string_view()), "''");
}

// Sizes summed without the values: counts of gigabytes, as a 32-bit board
// would see them.  Every sum saturates rather than wrapping, and a size the
// C function's int or a std::string cannot take is E2BIG.  Past 1 MiB,
// where escape() counts the room instead of bounding it, the word is the
// same.
TEST(Escape, SizesSaturateAndTooLongIsE2big) {
    using morv::detail::escape_counts;
    constexpr std::size_t huge = SIZE_MAX / 2;
    struct size_case {
        const char *what;
        escape_counts counts;
        std::size_t size; // 0: saturated
        int error;
    };
    constexpr bool narrow = sizeof(std::size_t) == 4;
    const size_case cases[] = {
        {"empty", {}, 4, 0},
        {"one letter", {1, 0, 0, 0, false}, 3, 0},
        {"one punctuation", {0, 1, 0, 0, false}, 4, 0},
        {"a run of two", {0, 0, 2, 1, false}, 6, 0},
        {"cut", {1, 0, 0, 0, true}, 3, EINVAL},
        // On a 32-bit board a std::string holds less than that.
        {"the largest the C function takes",
         {static_cast<std::size_t>(INT_MAX) - 2, 0, 0, 0, false},
         static_cast<std::size_t>(INT_MAX),
         std::string().max_size() < static_cast<std::size_t>(INT_MAX) ? E2BIG : 0},
        {"one byte more",
         {static_cast<std::size_t>(INT_MAX) - 1, 0, 0, 0, false},
         static_cast<std::size_t>(INT_MAX) + 1,
         E2BIG},
        // 1.8 GB of punctuation and runs: 4.3 GB escaped, past 32 bits.
        {"1.8 GB that wraps 32 bits",
         {0, 0x40000000, 0x30000000, 0x30000000, false},
         narrow ? 0 : static_cast<std::size_t>(0x110000002ULL),
         E2BIG},
        {"every count at half the range", {huge, huge, huge, huge, false}, 0, E2BIG},
        // A word as long as a std::string holds: allowed where that fits an
        // int (a 32-bit board), too long for the C function elsewhere.
        {"as long as a std::string holds",
         {std::string().max_size() - 2, 0, 0, 0, false},
         std::string().max_size(),
         std::string().max_size() <= static_cast<std::size_t>(INT_MAX) ? 0 : E2BIG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t size = morv::detail::escaped_size(c.counts);
        EXPECT_EQ(size, c.size == 0 ? SIZE_MAX : c.size);
        EXPECT_EQ(morv::detail::word_error(c.counts, SIZE_MAX), c.error);
    }
    const std::string long_value = std::string(std::size_t{1} << 20, ';') + "\xb1";
    const std::string word = escape_in_c(long_value, 3 * long_value.size() + 4).word;
    EXPECT_EQ(morv::escape(long_value), word);
    EXPECT_EQ(morv::escape(std::string_view(long_value)), word);
    EXPECT_EQ(morv::detail::add_saturated(SIZE_MAX - 1, 2), SIZE_MAX);
    EXPECT_EQ(morv::detail::add_saturated(SIZE_MAX - 2, 2), SIZE_MAX);
    EXPECT_EQ(morv::detail::add_saturated(3, 4), 7u);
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

bool required_everywhere() {
    const char *all = std::getenv("MORV_REQUIRE_ALL");
    return all != nullptr && std::string(all) == "1";
}

// Each shell the board has: an image built with Yocto or Buildroot may have
// busybox alone.  A shell that is missing is named, and fails only where
// every one is required.
TEST(CommandLine, ShellsReadBackEveryWord) {
    const auto line = morv::command_line(hostile_words);
    ASSERT_TRUE(line) << line.error().message();
    const std::vector<std::vector<std::string>> shells = {
        {"/bin/sh"}, {"/bin/dash"}, {"/bin/bash"}, {"/bin/busybox", "sh"}};
    std::string missing;
    for (const auto &shell : shells) {
        if (access(shell[0].c_str(), X_OK) != 0) {
            missing += " " + shell[0];
            continue;
        }
        SCOPED_TRACE(shell[0]);
        EXPECT_EQ(words_read_by(shell, *line), hostile_words);
    }
    if (!missing.empty()) {
        if (required_everywhere())
            FAIL() << "not installed:" << missing;
        std::printf("[ INFO     ] not installed, not asked:%s\n", missing.c_str());
    }
}

// Ranges as users write them: each element read once, while it lives.
//
// An iterator over words made on the fly, by value: a new std::string each
// time one is read, on the heap.  Counts its reads; every walk after the
// first yields other, longer words, which a second walk would escape into
// room sized by the first.
struct made_words {
    const std::vector<std::string> *source;
    int *reads;
    mutable int walks = 0;
    struct iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string;
        const made_words *range;
        std::size_t at;
        int walk;
        std::string operator*() const {
            ++*range->reads;
            const std::string &w = (*range->source)[at];
            return walk == 1 ? w + std::string(200, 'x') : w + std::string(400, ';');
        }
        iterator &operator++() {
            ++at;
            return *this;
        }
        bool operator!=(const iterator &o) const { return at != o.at; }
        bool operator==(const iterator &o) const { return at == o.at; }
    };
    iterator begin() const { return {this, 0, ++walks}; }
    iterator end() const { return {this, source->size(), 0}; }
};

TEST(CommandLine, WordsOneByOneOrAsARange) {
    const std::string name = "my file";
    const char *const argv[] = {"cp", "-a", "my file", "/tmp/x y"};
    const std::list<std::string> listed(std::begin(argv), std::end(argv));
    const std::string expected = "cp \\-a my\\ file \\/tmp\\/x\\ y";
    EXPECT_EQ(morv::command_line("cp", "-a", name, std::string("/tmp/x y")).value(), expected);
    EXPECT_EQ(morv::command_line(argv).value(), expected);
    EXPECT_EQ(morv::command_line(listed).value(), expected);
    // main()'s own argv, as an iterator pair; const char * pairs are words.
    std::vector<std::string> storage(std::begin(argv), std::end(argv));
    std::vector<char *> main_argv = {nullptr};
    for (auto &w : storage)
        main_argv.push_back(w.data());
    EXPECT_EQ(morv::command_line(main_argv.data() + 1, main_argv.data() + main_argv.size()).value(),
              expected);
    EXPECT_EQ(morv::command_line(listed.begin(), listed.end()).value(), expected);
    EXPECT_EQ(morv::command_line("a", "b").value(), "a b");
    // std::string_view words, not terminated where they end.
    const std::string_view text = "cp -a my file";
    EXPECT_EQ(morv::command_line(text.substr(0, 2), text.substr(3, 2), text.substr(6)).value(),
              "cp \\-a my\\ file");
    EXPECT_EQ(morv::command_line().value(), "");
    EXPECT_EQ(morv::command_line("").value(), "''");
    EXPECT_EQ(morv::command_line(std::vector<std::string>{}).value(), "");
}

TEST(CommandLine, EachElementOfARangeIsReadOnce) {
    const std::vector<std::string> source = {"a b", "c;d", "caf\xc3\xa9"};
    std::string expected;
    for (const auto &w : source)
        expected += (expected.empty() ? "" : " ") + morv::escape(w + std::string(200, 'x')).value();

    int reads = 0;
    const made_words made{&source, &reads};
    EXPECT_EQ(morv::command_line(made).value(), expected);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(made.walks, 1);
    reads = 0;
    const made_words again{&source, &reads};
    EXPECT_EQ(morv::command_line(again.begin(), again.end()).value(), expected);
    EXPECT_EQ(reads, 3);

    // A transform to std::string: every word a temporary.
    const auto with_x = [](const std::string &w) { return w + std::string(200, 'x'); };
    EXPECT_EQ(morv::command_line(source | std::views::transform(with_x)).value(), expected);

    // A single-pass range: words read from a stream, once.
    std::istringstream in("one two;three");
    EXPECT_EQ(morv::command_line(std::istream_iterator<std::string>(in),
                                 std::istream_iterator<std::string>())
                  .value(),
              "one two\\;three");
    std::istringstream in2("x y");
    EXPECT_EQ(morv::command_line(std::ranges::istream_view<std::string>(in2)).value(), "x y");
}

TEST(CommandLine, ARefusedWordEndsTheWalk) {
    // Nothing after a refused word is read: a single-pass range may be a
    // pipe, and its rest is the caller's.
    const std::vector<std::string> source = {"ok", "bad\n", "never", "read"};
    int reads = 0;
    const made_words made{&source, &reads};
    EXPECT_EQ(morv::command_line(made).error(), std::errc::invalid_argument);
    EXPECT_EQ(reads, 2);
}

bool under_valgrind() {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    return text.find("vgpreload") != std::string::npos;
}

TEST(CommandLine, ALineShCannotBeGivenIsE2big) {
    // system() and popen() hand the line to sh -c as one argument.
    const std::size_t room = morv::max_command_line - std::strlen("echo ");
    const auto longest = morv::command_line("echo", std::string(room, 'a'));
    ASSERT_TRUE(longest) << longest.error().message();
    EXPECT_EQ(longest->size(), morv::max_command_line);
    const auto ran = morv_test::run_program({"/bin/sh", "-c", *longest});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out.size(), room + 1);

    EXPECT_EQ(morv::command_line("echo", std::string(room + 1, 'a')).error(),
              std::errc::argument_list_too_long);
    // The kernel's own answer to that line: no shell runs it.  (valgrind
    // cannot follow an exec that fails, and ends the child some other way.)
    if (!under_valgrind()) {
        EXPECT_EQ(morv_test::run_program({"/bin/sh", "-c", *longest + "a"}).status, 127);
    }
    // The escaped length counts, and the spaces between words: a space
    // before each word but the first.
    const std::vector<std::string> fill(morv::max_command_line / 4 + 1, "abc");
    const std::vector<std::string> more(fill.size() + 1, "abc");
    const std::vector<std::string> refused_first = {"a\nb", std::string(200000, 'x')};
    struct line_case {
        const char *what;
        morv::result<std::string> line;
        std::size_t size; // 0: refused with error
        std::errc error;
    };
    const line_case cases[] = {
        {"one word as long as a line",
         morv::command_line(std::string(morv::max_command_line, 'a')),
         morv::max_command_line,
         {}},
        {"one word a byte longer", morv::command_line(std::string(morv::max_command_line + 1, 'a')),
         0, std::errc::argument_list_too_long},
        {"escaped, half as long",
         morv::command_line(std::string(morv::max_command_line / 2 + 1, ';')), 0,
         std::errc::argument_list_too_long},
        {"words and spaces as long as a line",
         morv::command_line(fill),
         morv::max_command_line,
         {}},
        {"one word more", morv::command_line(more), 0, std::errc::argument_list_too_long},
        // A refused word ends the line: what follows is not added.
        {"a refused word, then one too long", morv::command_line("a\nb", std::string(200000, 'x')),
         0, std::errc::invalid_argument},
        {"the same as a range", morv::command_line(refused_first), 0, std::errc::invalid_argument},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.size == 0) {
            EXPECT_EQ(c.line.error(), c.error);
        } else {
            ASSERT_TRUE(c.line) << c.line.error().message();
            EXPECT_EQ(c.line->size(), c.size);
        }
    }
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
    // const char * words are checked as std::string ones are.
    for (const char *bad : {"a\nb", "\t", "x\x7f", "\x1b[0m"}) {
        SCOPED_TRACE(morv_test::shown(bad, std::strlen(bad)));
        EXPECT_EQ(morv::command_line("echo", bad).error(), std::errc::invalid_argument);
        const char *const words[] = {"echo", bad};
        EXPECT_EQ(morv::command_line(words).error(), std::errc::invalid_argument);
        EXPECT_EQ(morv::command_line(std::string_view(bad)).error(), std::errc::invalid_argument);
    }
}

// --- processes ---------------------------------------------------------------

TEST(FindPids, TheWholeListHoweverLong) {
    for (const int n : {0, 1, 8, 9, 33}) {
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
        EXPECT_EQ(found->matches, started);
    }
}

TEST(FindPids, ErrorsAreTheLookupsOwn) {
    EXPECT_EQ(morv::find_pids(static_cast<const char *>(nullptr)).error(),
              std::errc::invalid_argument);
    // A root without /proc: the C call's result and errno, and its message,
    // which the layer does not print.
    temp_tree empty;
    const auto r = morv_test::run_in_chroot(empty.root(), [] {
        int pids[2];
        int count = 0;
        int c_errno = 0;
        const std::string c_out = capture_stdout([&] {
            if (morv_lib_find_pid_by_name("sh", pids, 1, &count) != 0)
                c_errno = errno;
        });
        morv::result<morv::found<int>> found = morv::found<int>();
        const std::string out = capture_stdout([&] { found = morv::find_pids("sh"); });
        return "c " + errno_name(c_errno) + " " + c_out + "; " +
               outcome(found, [](const morv::found<int> &v) { return std::to_string(v.size()); }) +
               " " + out;
    });
    MORV_REQUIRE_CHROOT(r);
    EXPECT_EQ(r.output, "c ENOENT cannot open /proc; error ENOENT ");
}

// A name no executable's file name can be would be answered "none running"
// by the C call, and a watchdog would start a second daemon.
TEST(FindPids, NamesThatCanNeverMatchAreRefused) {
    morv_test::programs sleepers;
    const std::string path = sleepers.install(sleepers.name());
    (void)sleepers.start(path);
    for (const std::string &name :
         {path, path.substr(1), std::string(), sleepers.name() + std::string(1, '\0') + "x",
          std::string("/")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(morv::find_pids(name).error(), std::errc::invalid_argument);
        EXPECT_EQ(morv::find_pids(name.c_str()).error(),
                  name.find('\0') == std::string::npos
                      ? std::make_error_code(std::errc::invalid_argument)
                      : std::error_code())
            << "the C string ends at the NUL";
        EXPECT_EQ(morv::find_processes(name).error(), std::errc::invalid_argument);
    }
    // The C call keeps its answer: none of that name.
    int pids[2] = {7, 7};
    int count = 1;
    EXPECT_EQ(morv_lib_find_pid_by_name(path.c_str(), pids, 1, &count), 0);
    EXPECT_EQ(count, 0);
}

// A std::string with a NUL inside is refused, not cut where the C function
// would stop reading it.
TEST(Strings, ANulInsideIsRefusedByEveryCall) {
    const std::string comm("/proc/self/comm\0/../../etc/hostname", 35);
    EXPECT_TRUE(morv::read_value(comm.c_str()).has_value()) << "the C string is the shorter path";
    // First too, where the C function would read an empty string.
    struct row {
        const char *call;
        std::string arg;
        std::error_code (*refused)(const std::string &);
    };
    const auto read = [](const std::string &s) { return morv::read_value(s).error(); };
    const auto open = [](const std::string &s) { return morv::open_partition(s).error(); };
    const auto escape = [](const std::string &s) { return morv::escape(s).error(); };
    const row rows[] = {
        {"read_value", comm, read},
        {"read_value", std::string("\0/proc/self/comm", 16), read},
        {"open_partition", std::string("/dev/null\0x", 11), open},
        {"open_partition", std::string("\0/dev/null", 10), open},
        {"escape", std::string("a\0b", 3), escape},
        {"escape", std::string("\0b", 2), escape},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.call) + " of " + morv_test::shown(r.arg.data(), r.arg.size()));
        const int before = open_descriptor_count();
        EXPECT_EQ(r.refused(r.arg), std::errc::invalid_argument);
        EXPECT_EQ(open_descriptor_count(), before);
    }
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
    // A value kept does not keep the page it was read into.
    t.write("value", "Linux\n");
    EXPECT_LT(morv::read_value(t.path("value")).value().capacity(), 64u);
}

TEST(ReadValue, TheBufferIsOneMoreThanMaxBytesWhereThatFits) {
    using morv::detail::read_buffer_size;
    constexpr std::size_t roomy = SIZE_MAX;
    EXPECT_EQ(read_buffer_size(4095, roomy), 4096u);
    EXPECT_EQ(read_buffer_size(0, roomy), 1u);
    EXPECT_EQ(read_buffer_size(static_cast<std::size_t>(INT_MAX) - 1, roomy),
              static_cast<std::size_t>(INT_MAX));
    EXPECT_EQ(read_buffer_size(static_cast<std::size_t>(INT_MAX), roomy), 0u) << "past an int";
    EXPECT_EQ(read_buffer_size(99, 100), 100u) << "a string of 100 holds it";
    EXPECT_EQ(read_buffer_size(100, 100), 0u) << "a string of 100 does not";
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
    // Sizes no read or no std::string can take are refused before anything
    // is allocated (a 32-bit std::string holds about 1 GiB).
    for (const std::size_t max : {std::size_t{INT_MAX}, std::string().max_size(), SIZE_MAX}) {
        SCOPED_TRACE(max);
        EXPECT_EQ(morv::read_value(t.path("dir"), max).error(), std::errc::invalid_argument);
    }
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

// Descriptor 0 is a descriptor: a service started with standard input
// closed gets it from open().
TEST(UniqueFd, DescriptorZeroIsOne) {
    temp_tree t;
    t.write("dev/null", "");
    const auto r = morv_test::run_in_chroot(t.root(), [] {
        close(STDIN_FILENO);
        std::string seen;
        {
            auto fd = morv::open_partition("/dev/null");
            if (!fd)
                return "error " + fd.error().message();
            seen = "fd " + std::to_string(fd->get()) + (*fd ? " held" : " taken for none");
        }
        return seen + (is_open(STDIN_FILENO) ? " left open" : " closed");
    });
    MORV_REQUIRE_CHROOT(r);
    EXPECT_EQ(r.output, "fd 0 held closed");
}

constexpr const char *mtd_listing = "dev:    size   erasesize  name\n"
                                    "mtd0: 00040000 00020000 \"u-boot\"\n"
                                    "mtd1: 00800000 00020000 \"firmware\"\n"
                                    "mtd2: 0a000000 00020000 \"rootfs_data\"\n"
                                    "mtd3: 01000000 00020000 \"rootfs\"\n"
                                    "mtd4: 00020000 00020000 \"a\"\n"
                                    "mtd5: 00020000 00020000 \"say \"hi\"\"\n"
                                    "mtd6: 00020000 00020000 \"hi\"\n";

// What open_partition gives for each name, in a tree laid out by make.
std::string partitions_in(const temp_tree &t, const std::vector<std::string> &names) {
    const auto r = morv_test::run_in_chroot(t.root(), [&] {
        std::string all;
        for (const auto &name : names) {
            const int before = open_descriptor_count();
            {
                auto fd = morv::open_partition(name);
                all += outcome(fd, [](const morv::unique_fd &f) {
                    // Close-on-exec always: a shell the tool starts must not get it.
                    const bool cloexec = (fcntl(f.get(), F_GETFD) & FD_CLOEXEC) != 0;
                    return morv_test::read_all(f.get()) + (cloexec ? "" : " (inherited)");
                });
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
    t.write("dev/mtd2", "data");
    t.write("dev/mtd3", "root");
    t.write("dev/mtd4", "the a partition");
    t.write("dev/mtd5", "say");
    t.write("dev/mtd6", "hi");
    // A partition of exactly that name first: "rootfs" is not the
    // rootfs_data listed before it, and "a" is not the partition whose
    // size holds an a; then the C call's rule ("root" is rootfs_data's,
    // "mware" firmware's); a quoted word inside another partition's name
    // is not that name.
    const std::string got =
        partitions_in(t, {"firmware", "u-boot", "/dev/mtd0", "missing", "", "rootfs", "a", "root",
                          "mware", "\"rootfs\"", "hi", "say \"hi\""});
    if (got.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, "value firmware image\nvalue boot loader\nvalue boot loader\n"
                   "error ENOENT\nerror ENOENT\nvalue root\nvalue the a partition\nvalue data\n"
                   "value firmware image\nvalue root\nvalue hi\nvalue say\n");

    // A listing that cannot be read opens nothing.
    temp_tree unreadable;
    unreadable.mkdir("proc/mtd");
    unreadable.write("firmware", "a file of that name");
    EXPECT_EQ(partitions_in(unreadable, {"firmware"}), "error EISDIR\n");

    EXPECT_EQ(morv::open_partition(static_cast<const char *>(nullptr), O_RDONLY).error(),
              std::errc::invalid_argument);
}

TEST(OpenPartition, CreatingFlagsAreRefused) {
    temp_tree t;
    for (const int flags : {O_CREAT | O_WRONLY, O_CREAT | O_EXCL | O_RDWR, O_TMPFILE | O_RDWR}) {
        SCOPED_TRACE(flags);
        const std::string path = (flags & O_TMPFILE) == O_TMPFILE ? t.root() : t.path("made");
        const int before = open_descriptor_count();
        EXPECT_EQ(morv::open_partition(path, flags).error(), std::errc::invalid_argument);
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_NE(access(t.path("made").c_str(), F_OK), 0) << "a file was created";
    }
}

TEST(HasEmmc, AbsentOnlyWhereThereIsNone) {
    struct layout {
        const char *what;
        void (*make)(const temp_tree &);
        const char *expected;
    };
    const layout layouts[] = {
        {"device directory", [](const temp_tree &t) { t.mkdir("sys/class/block/mmcblk0"); },
         "value present"},
        {"absent", [](const temp_tree &t) { t.mkdir("sys/class/block"); }, "value absent"},
        {"no block class", [](const temp_tree &t) { t.mkdir("sys/class/net"); }, "value absent"},
        {"regular file", [](const temp_tree &t) { t.write("sys/class/block/mmcblk0", "x"); },
         "value absent"},
        {"link loop", [](const temp_tree &t) { t.symlink("sys/class/block/mmcblk0", "mmcblk0"); },
         "error ELOOP"},
        // No sysfs mounted: every board would look like one without an eMMC.
        {"empty /sys", [](const temp_tree &t) { t.mkdir("sys"); }, "error ENOENT"},
        {"no /sys", [](const temp_tree &t) { t.mkdir("proc"); }, "error ENOENT"},
        {"a file for /sys/class", [](const temp_tree &t) { t.write("sys/class", "x"); },
         "error ENOTDIR"},
    };
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        temp_tree t;
        l.make(t);
        const auto r = morv_test::run_in_chroot(t.root(), [] {
            const int before = open_descriptor_count();
            const auto present = morv::has_emmc();
            return outcome(present,
                           [](morv::emmc e) {
                               return std::string(e == morv::emmc::present ? "present" : "absent");
                           }) +
                   (open_descriptor_count() == before ? "" : " leaked");
        });
        MORV_REQUIRE_CHROOT(r);
        EXPECT_EQ(r.output, l.expected);
    }
}

} // namespace
