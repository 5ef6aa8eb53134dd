// SPDX-License-Identifier: MIT
// A C++ tool built against the installed headers, as the C consumer is.
#include <morv/utility.hpp>

#include <fcntl.h>

#include <cstdio>

namespace {

// Builds a command table at compile time, then checks a dispatch, two escaped strings and two
// failing opens, folding all results into one flag for the message and exit status.
constexpr auto table = morv::commands({
    {"ask", [](int, char **, void *) { return 42; }, 0, "ask"},
});

} // namespace

int main() {
    char tool[] = "consumer", ask[] = "ask";
    char *argv[] = {tool, ask, nullptr};
    // The literal holds the four characters %s\n; the expected line shows % and the backslash each
    // gaining a backslash.
    const auto line = morv::command_line("printf", "%s\\n", "a b");
    const auto missing = morv::read_value("/nonexistent/value");
    const bool ok =
        morv::dispatch(table, 2, argv) == 42 && line && *line == "printf \\%s\\\\n a\\ b" &&
        morv::escape("caf\xc3\xa9") == "caf'\xc3\xa9'" &&
        missing.error() == std::errc::no_such_file_or_directory &&
        !morv::open_partition("/nonexistent/partition", O_RDONLY) && morv::has_emmc().has_value();
    std::puts(ok ? "C++ consumer works" : "C++ consumer FAILED");
    return ok ? 0 : 1;
}
