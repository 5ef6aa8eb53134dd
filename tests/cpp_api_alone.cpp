// SPDX-License-Identifier: MIT
// The C++ header alone, every template of it instantiated: what a consumer's
// strictest warnings see.  Built, linked and run as "alone help" by
// check_cpp_header.sh: both dispatches must answer 0.
#include <morv/utility.hpp>

#include <fcntl.h>

#include <cstdio>
#include <list>
#include <string_view>

namespace {

// Puts the results of the C++ wrapper's calls into one running total, prints it, then dispatches
// the program's own arguments through a constexpr table, once with a state and once without. The
// total varies with the processes and devices of the machine, so it is printed but not checked.
// The exit status rests on the result comparisons and on both dispatches answering 0.
int handler(int, char **, void *) {
    return 0;
}

// A lambda without captures converts to the plain function pointer a row holds, and a row may
// leave its usage null.
constexpr auto table = morv::commands({
    {"help", morv::help, 0, "help"},
    {"run", handler, 1, "run NAME"},
    {"lambda", [](int, char **, void *) { return 1; }, 0, nullptr},
});
// size() leaves out the closing row, so three commands put the null name at rows[3].
static_assert(table.size() == 3 && table.rows[3].name == nullptr, "ended by its own row");

} // namespace

int main(int argc, char **argv) {
    const std::string word = "a b";
    const std::vector<std::string> words = {"x", "$y"};
    const std::list<const char *> listed = {"p", "q"};
    const char *const array[] = {"r", "s"};
    const std::string_view view = "v w";
    std::size_t total = morv::escaped_size("caf\xc3\xa9") + morv::escaped_size(word) +
                        morv::escape(word).value_or("").size() + morv::escape("x")->size() +
                        morv::escape(view).value_or("").size();
    for (const auto &line :
         {morv::command_line(), morv::command_line("a", word, view), morv::command_line(words),
          morv::command_line(listed), morv::command_line(array),
          morv::command_line(argv, argv + argc), morv::command_line(words.begin(), words.end())})
        total += line.value_or("").size();
    if (auto pids = morv::find_pids("sh"))
        total += pids->size();
    total += morv::find_pids(word).transform([](const auto &f) { return f.size(); }).value_or(0u);
    if (const auto init = morv::find_pids("init", morv::find_options{true, 0}))
        for (const int pid : *init)
            total += static_cast<std::size_t>(pid) + (init->complete() ? 1u : 0u);
    if (const auto value = morv::read_value("/proc/sys/kernel/ostype", 64))
        total += value.value().size();
    total += morv::read_value(word).error() ? 1u : 0u;
    total += morv::read_value(word)
                 .transform([](const std::string &v) { return v.size(); })
                 .value_or(std::size_t{0});
    morv::unique_fd fd;
    if (auto opened = morv::open_partition("firmware", O_RDONLY))
        fd = std::move(*opened);
    fd.reset(morv::open_partition(word).value_or(morv::unique_fd()).release());
    const morv::result<morv::emmc> emmc = morv::has_emmc();
    total += emmc == morv::emmc::present ? 1u : 0u;
    total += emmc.has_value() ? 0u : 1u;
    if (const auto handles = morv::find_processes("init")) {
        for (const auto &p : *handles)
            total += (p.pinned() ? 1u : 0u) + (p.signal(0) ? 0u : 1u) +
                     (p.running() == true ? 1u : 0u) +
                     (p.wait_for_exit(std::chrono::milliseconds(0)) == false ? 1u : 0u) +
                     static_cast<std::size_t>(p.pid() > 0) + (p.unpinned_by() ? 1u : 0u);
    }
    // Comparisons both ways round: C++17 has no rewritten operators.
    const morv::result<int> three = 3;
    if (!(three == 3) || !(3 == three) || !(three != 4) || !(4 != three) || three != 3)
        return 1;
    std::printf("%zu\n", total);
    int state = 0;
    const int with_state = morv::dispatch(table, argc, argv, state);
    return with_state == 0 && morv::dispatch(table, argc, argv) == 0 ? 0 : 1;
}
