// SPDX-License-Identifier: MIT
// Input: a table and an argument vector.  Byte 0: argc (signed, -2..6);
// byte 1: row count (0..7); per row one flag byte (handler, usage) and one
// min_args byte (signed); the rest is words separated by '\n' (row names
// first, then the arguments).  Results and handler calls are checked
// against a direct model of the dispatch rules.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "morv_lib_utility.h"

using morv_fuzz::fail;

namespace {

// Decodes the input bytes into a table and an argument vector, works out the expected answer with
// a plain first-match search, then makes one subcmd() call and compares. The handlers report
// through the shared record seen, which therefore has to be cleared just before that call and read
// after it. Inputs too short for their header and row bytes are skipped.
struct call {
    int argc = -1;
    char **argv = nullptr;
    void *ctx = nullptr;
    int calls = 0;
    int row = -1;
};
call seen;

constexpr int handlers = 8;
// One instance per row lets both the result and seen.row tell which row ran: row 3 returns 1003,
// which cannot be mistaken for the 0 or -1 of the dispatcher.
template <int Row> int handler(int argc, char **argv, void *ctx) {
    ++seen.calls;
    seen.argc = argc;
    seen.argv = argv;
    seen.ctx = ctx;
    seen.row = Row;
    return 1000 + Row;
}
constexpr subcmd_handler handler_for[handlers] = {handler<0>, handler<1>, handler<2>, handler<3>,
                                                  handler<4>, handler<5>, handler<6>, handler<7>};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    morv_fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const int argc = static_cast<int>(data[0] % 9) - 2;
    const std::size_t rows = data[1] % 8;
    if (size < 2 + 2 * rows)
        return 0;
    const std::uint8_t *meta = data + 2;
    std::vector<std::string> words;
    std::string rest(reinterpret_cast<const char *>(data + 2 + 2 * rows), size - 2 - 2 * rows);
    for (std::size_t at = 0;;) {
        const std::size_t nl = rest.find('\n', at);
        // Going through c_str() cuts a word at its first zero byte, so the model's string
        // comparison agrees with strcmp in subcmd().
        words.push_back(rest.substr(at, nl == std::string::npos ? nl : nl - at).c_str());
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    // Missing words become empty ones, enough for the largest argc of 6. This must come before the
    // table and argv take pointers into the strings, since resizing may move them.
    words.resize(rows + 6);

    // The extra zeroed row has a null name and ends the table.
    std::vector<subcmd_entry> table(rows + 1, subcmd_entry{});
    for (std::size_t r = 0; r < rows; ++r) {
        table[r].name = words[r].c_str();
        table[r].handler = (meta[2 * r] & 1) != 0 ? handler_for[r] : nullptr;
        table[r].usage = (meta[2 * r] & 2) != 0 ? "usage" : nullptr;
        table[r].min_args = static_cast<std::int8_t>(meta[2 * r + 1]);
    }
    std::vector<char *> argv;
    // With argc of 0 or less, argv holds just the closing null.
    for (int i = 0; i < std::max(argc, 0); ++i)
        argv.push_back(words[rows + static_cast<std::size_t>(i)].data());
    argv.push_back(nullptr);

    // The model.
    int expected = -1;
    int expected_row = -1;
    if (argc > 1) {
        for (std::size_t r = 0; r < rows; ++r) {
            if (words[r] == argv[1]) {
                if (argc - 1 > table[r].min_args) {
                    // A matched row without a handler expects result 0 but no call, so
                    // expected_row stays -1.
                    expected_row = table[r].handler != nullptr ? static_cast<int>(r) : -1;
                    expected = table[r].handler != nullptr ? 1000 + static_cast<int>(r) : 0;
                }
                // The first match decides even when it has too few arguments: a later row of the
                // same name is not tried.
                break;
            }
        }
    }

    int ctx_target = 0;
    seen = call{};
    const int result = subcmd(table.data(), argc, argv.data(), &ctx_target);
    if (result != expected)
        fail("wrong result");
    if (seen.calls != (expected_row >= 0 ? 1 : 0))
        fail("handler called the wrong number of times");
    // Pointers are compared, not text: the handler must get the caller's own array, one element
    // on.
    if (expected_row >= 0 && (seen.row != expected_row || seen.argc != argc - 1 ||
                              seen.argv != argv.data() + 1 || seen.ctx != &ctx_target))
        fail("handler got the wrong arguments");
    return 0;
}
