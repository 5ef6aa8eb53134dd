// SPDX-License-Identifier: MIT
// What the C++ layer must refuse to compile: each case is compiled alone by
// check_cpp_misuse.sh, with MORV_CASE naming it and MORV_MISUSE=1 (must
// fail, for the reason the script names); MORV_CASE=0 with MORV_MISUSE=0
// compiles every case with the offending part mended (must build), so that
// a typo cannot pass for a refusal.
#include <morv/utility.hpp>

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

[[maybe_unused]] int handler(int, char **, void *) {
    return 0;
}

} // namespace

int main() {
    int sum = 0;
#if MORV_CASE < 0 || MORV_CASE > 19
#error "unknown MORV_CASE"
#endif
#if MORV_CASE == 1 || MORV_CASE == 0 // asks "could it look?" where "is there one?" is meant
    {
#if MORV_MISUSE
        if (morv::has_emmc())
            ++sum;
#else
        if (morv::has_emmc() == morv::emmc::present)
            ++sum;
#endif
    }
#endif
#if MORV_CASE == 2 || MORV_CASE == 0 // a partition opened and dropped unseen
    {
#if MORV_MISUSE
        morv::open_partition("firmware", O_RDONLY);
#else
        auto fd = morv::open_partition("firmware", O_RDONLY);
        sum += fd.has_value() ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 3 || MORV_CASE == 0 // a command line made and never run
    {
#if MORV_MISUSE
        morv::command_line("reboot");
#else
        const auto line = morv::command_line("reboot");
        sum += line.has_value() ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 4 || MORV_CASE == 0 // an error made by accident from an error code
    {
        const std::error_code ec = std::make_error_code(std::errc::io_error);
#if MORV_MISUSE
        const morv::result<int> r = ec;
#else
        const morv::result<int> r = morv::unexpected(ec);
#endif
        sum += r.has_value() ? 1 : 0;
    }
#endif
#if MORV_CASE == 5 || MORV_CASE == 0 // a row without a name would hide every row after it
    {
        static constexpr auto table = morv::commands({
            {"start", handler, 1, "start SERVICE"},
#if MORV_MISUSE
                {nullptr, handler, 0, "stop SERVICE"},
#else
                {"stop", handler, 0, "stop SERVICE"},
#endif
        });
        sum += static_cast<int>(table.size());
    }
#endif
#if MORV_CASE == 6 || MORV_CASE == 0 // a row named as an earlier one is never chosen
    {
        static constexpr auto table = morv::commands({
            {"start", handler, 1, "start SERVICE"},
#if MORV_MISUSE
                {"start", handler, 0, "start"},
#else
                {"restart", handler, 0, "restart"},
#endif
        });
        sum += static_cast<int>(table.size());
    }
#endif
#if MORV_CASE == 7 || MORV_CASE == 0 // a handler that captures cannot be a C function pointer
    {
        static int calls = 0;
        int local = 0;
#if MORV_MISUSE
        const auto table = morv::commands(
            {{"count", [&local](int, char **, void *) { return ++local; }, 0, "count"}});
#else
        const auto table =
            morv::commands({{"count", [](int, char **, void *) { return ++calls; }, 0, "count"}});
#endif
        sum += static_cast<int>(table.size()) + local + calls;
    }
#endif
#if MORV_CASE == 8 || MORV_CASE == 0 // value_or(3) is no vector of three zero ids
    {
#if MORV_MISUSE
        sum += static_cast<int>(morv::find_pids("init").value_or(std::size_t{3}).size());
#else
        if (const auto pids = morv::find_pids("init"))
            sum += static_cast<int>(pids->size());
#endif
    }
#endif
#if MORV_CASE == 9 || MORV_CASE == 0 // a descriptor has one owner
    {
        morv::unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
#if MORV_MISUSE
        morv::unique_fd b = a;
#else
        morv::unique_fd b = std::move(a);
#endif
        sum += b ? 1 : 0;
    }
#endif
#if MORV_CASE == 10 || MORV_CASE == 0 // a released descriptor left open
    {
        morv::unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
#if MORV_MISUSE
        a.release();
#else
        (void)close(a.release());
#endif
    }
#endif
#if MORV_CASE == 11 || MORV_CASE == 0 // a result<bool> read as a condition
    {
        const morv::result<bool> answer = true;
#if MORV_MISUSE
        sum += answer ? 1 : 0;
#else
        sum += answer == true ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 12 || MORV_CASE == 0 // a result holds a value, not an error tag
    {
#if MORV_MISUSE
        const morv::result<morv::unexpected> tag = morv::unexpected(std::error_code());
#else
        const morv::result<std::error_code> tag = std::error_code();
#endif
        sum += tag.has_value() ? 1 : 0;
    }
#endif
#if MORV_CASE == 13 || MORV_CASE == 0 // a pointer handed as the state would come back as a T **
    {
        static constexpr auto table = morv::commands({{"run", handler, 0, "run"}});
        struct app {
            int runs;
        } tool{0};
        app *pointer = &tool;
        char word[] = "run";
        char *argv[] = {word, word, nullptr};
#if MORV_MISUSE
        sum += morv::dispatch(table, 2, argv, pointer);
#else
        sum += morv::dispatch(table, 2, argv, *pointer);
#endif
    }
#endif
#if MORV_CASE == 14 || MORV_CASE == 0 // a true error_code is a failure, not a value
    {
        const morv::result<std::error_code> last = std::error_code();
#if MORV_MISUSE
        sum += last ? 1 : 0;
#else
        sum += last.has_value() ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 15 || MORV_CASE == 0 // true == 42 would say false of a true answer
    {
        const morv::result<bool> answer = true;
#if MORV_MISUSE
        sum += answer == 42 ? 1 : 0;
#else
        sum += answer == true ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 16 || MORV_CASE == 0 // const does not make an answer a condition
    {
        const morv::result<const bool> answer = true;
#if MORV_MISUSE
        sum += answer ? 1 : 0;
#else
        sum += answer == true ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 17 || MORV_CASE == 0 // an error condition as the value is no answer either
    {
        const morv::result<std::error_condition> seen =
            std::make_error_condition(std::errc::io_error);
#if MORV_MISUSE
        sum += seen ? 1 : 0;
#else
        sum += seen.has_value() ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 18 || MORV_CASE == 0 // a count is no answer: 1 == true would say true of 1 only
    {
        const morv::result<int> count = 1;
#if MORV_MISUSE
        sum += count == true ? 1 : 0;
#else
        sum += count == 1 ? 1 : 0;
#endif
    }
#endif
#if MORV_CASE == 19 ||                                                                             \
    MORV_CASE == 0 // compared as *r == v is: a type with == alone, but not with 1
    {
        struct only_equal {
            int v;
            bool operator==(const only_equal &other) const { return v == other.v; }
        };
        const morv::result<only_equal> found = only_equal{1};
#if MORV_MISUSE
        sum += found == 1 ? 1 : 0;
#else
        sum += found == only_equal{1} ? 1 : 0;
#endif
    }
#endif
    return sum;
}
