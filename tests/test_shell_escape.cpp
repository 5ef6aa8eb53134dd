// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv_lib_utility.h"

using morv_test::capture_stdout;

namespace {

struct escaped {
    std::vector<char> buf; // exactly dstlen bytes, as the call left them
    std::string out;
    std::string text() const { return buf.empty() ? "" : std::string(buf.data()); }
};

escaped escape(const std::string &value, int dstlen) {
    escaped e;
    e.buf.assign(static_cast<std::size_t>(dstlen), 'X');
    e.out = capture_stdout([&] { morv_escape_parameter(value.c_str(), e.buf.data(), dstlen); });
    return e;
}

std::string no_room(int line) {
    return "[morv_escape_parameter]" + std::to_string(line) + ": escape buffer is not enough.\n";
}

const std::string parameter_err = "[morv_escape_parameter]438: parameter err.\n";

// The buffer starts with expected and every byte after it is zero.
void expect_holds(const escaped &e, const std::string &expected) {
    ASSERT_GE(e.buf.size(), expected.size() + 1);
    EXPECT_EQ(std::string(e.buf.data(), expected.size()), expected);
    for (std::size_t i = expected.size(); i < e.buf.size(); ++i)
        ASSERT_EQ(e.buf[i], '\0') << "byte " << i << " not cleared";
}

TEST(EscapeParameter, ExactResults) {
    struct value_case {
        std::string value;
        std::string expected;
    };
    const value_case cases[] = {
        {"a b", "a\\ b"},
        {"it's", "it\\'s"},
        {"a-b_c.d", "a\\-b\\_c\\.d"},
        {"\\", "\\\\"},
        {"AZaz09", "AZaz09"},
        {" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
         "\\ \\!\\\"\\#\\$\\%\\&\\'\\(\\)\\*\\+\\,\\-\\.\\/\\:\\;\\<\\=\\>\\?\\@\\[\\\\\\]\\^\\_\\`"
         "\\{\\|\\}\\~"},
        {"rm -rf /; ls", "rm\\ \\-rf\\ \\/\\;\\ ls"},
        {"abc\ndef", "abc"},
        {"ab\x7f"
         "cd",
         "ab"},
        {"x\ty", "x"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"\xff", "\xff"},
        // Unicode blanks are quoted whole; their neighbours are not.
        {"a\xe3\x80\x80"
         "b",
         "a\\\xe3\x80\x80"
         "b"},
        {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x86\xe2\x80\x8a\xe2\x81\x9f",
         "\\\xe1\x9a\x80\\\xe2\x80\x80\\\xe2\x80\x86\\\xe2\x80\x8a\\\xe2\x81\x9f"},
        {"\xe2\x80\x87\xe2\x80\x8b\xc2\xa0\xe3\x80\x81",
         "\xe2\x80\x87\xe2\x80\x8b\xc2\xa0\xe3\x80\x81"},
        {"\xe3\x80", "\xe3\x80"},
        // The empty word keeps its place on the command line.
        {"", "''"},
        {"\nabc", "''"},
        {"\x01", "''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\"");
        const auto e = escape(c.value, 256);
        expect_holds(e, c.expected);
        EXPECT_EQ(e.out, "");
    }
}

TEST(EscapeParameter, EveryBufferSizeAroundTheResult) {
    struct boundary {
        std::string value;
        int dstlen;
        std::string expected;
        int message_line; // 0: no message
    };
    const std::string utf8 = "\xc3\xa9!";    // two bytes from 128 up, then a pair
    const std::string ideo = "\xe3\x80\x80"; // U+3000, quoted as one unit of four bytes
    const std::string ideo_escaped = "\\" + ideo;
    const boundary cases[] = {
        {"a b", 1, "", 478},
        {"a b", 2, "a", 467},
        {"a b", 3, "a", 467},
        {"a b", 4, "a\\ ", 478},
        {"a b", 5, "a\\ b", 501},
        {"a b", 6, "a\\ b", 0},
        {"a b", 7, "a\\ b", 0},
        {utf8, 1, "", 489},
        {utf8, 2, "\xc3", 489},
        {utf8, 3, "\xc3\xa9", 467},
        {utf8, 4, "\xc3\xa9", 467},
        {utf8, 5, "\xc3\xa9\\!", 501},
        {utf8, 6, "\xc3\xa9\\!", 0},
        {utf8, 7, "\xc3\xa9\\!", 0},
        {"ab", 3, "ab", 501},
        {"ab", 4, "ab", 0},
        {"x\ny", 1, "", 478},
        {"x\ny", 2, "x", 454},
        {"x\ny", 3, "x", 0},
        {"x\ny", 4, "x", 0},
        {"", 1, "", 501},
        {"", 2, "", 501},
        {"", 3, "", 501},
        {"", 4, "''", 0},
        {"", 5, "''", 0},
        {"\tabc", 3, "", 501},
        {"\tabc", 4, "''", 0},
        {ideo, 4, "", 467},
        {ideo, 5, ideo_escaped, 501},
        {ideo, 6, ideo_escaped, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\", dstlen " + std::to_string(c.dstlen));
        const auto e = escape(c.value, c.dstlen);
        ASSERT_EQ(e.buf.size(), static_cast<std::size_t>(c.dstlen));
        expect_holds(e, c.expected);
        EXPECT_EQ(e.out, c.message_line == 0 ? "" : no_room(c.message_line));
    }
}

// The units the buffer rules count in an escaped text: a backslash with what
// it quotes (a whole Unicode blank, or one byte), or a single byte.
std::vector<std::string> units_of(const std::string &text) {
    std::vector<std::string> units;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 1;
        if (text[at] == '\\')
            n = static_cast<unsigned char>(text[at + 1]) >= 0xE0 ? 4 : 2;
        units.push_back(text.substr(at, n));
        at += n;
    }
    return units;
}

// The message line for a unit that does not fit, by its kind.
int line_for(const std::string &unit) {
    if (unit[0] == '\\')
        return 467;
    return static_cast<unsigned char>(unit[0]) >= 0x80 ? 489 : 478;
}

std::string repeated(const std::string &piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

TEST(EscapeParameter, EveryBufferSizeOfLongValues) {
    // Long values cross from blocks of bytes that need no room checks to the
    // checked end of the buffer; every size must still cut at the same unit.
    struct long_case {
        std::string piece;
        std::string escaped_piece;
    };
    const long_case cases[] = {
        {"abcXYZ0123456789", "abcXYZ0123456789"},
        {"a-b c/d;e'f$g(h)", "a\\-b\\ c\\/d\\;e\\'f\\$g\\(h\\)"},
        {"gr\xc3\xbc\xc3\x9f\xe3\x80\x80\xc3\xa9!", "gr\xc3\xbc\xc3\x9f\\\xe3\x80\x80\xc3\xa9\\!"},
    };
    for (const auto &c : cases) {
        const std::string value = repeated(c.piece, 5);
        const std::string full = repeated(c.escaped_piece, 5);
        const auto units = units_of(full);
        for (int dstlen = 1; dstlen <= static_cast<int>(full.size()) + 3; ++dstlen) {
            SCOPED_TRACE("value \"" + value + "\", dstlen " + std::to_string(dstlen));
            // A unit of n bytes at index i fits when i + n < dstlen.
            std::string fitted;
            std::size_t next = 0;
            while (next < units.size() &&
                   fitted.size() + units[next].size() < static_cast<std::size_t>(dstlen))
                fitted += units[next++];
            int line = 0;
            if (next < units.size())
                line = line_for(units[next]);
            else if (fitted.size() + 1 >= static_cast<std::size_t>(dstlen))
                line = 501;

            const auto e = escape(value, dstlen);
            expect_holds(e, fitted);
            EXPECT_EQ(e.out, line == 0 ? "" : no_room(line));
        }
    }
}

TEST(EscapeParameter, UnusableParametersTouchNothing) {
    char buf[4] = {'X', 'X', 'X', 'X'};
    for (int dstlen : {0, -1, -4096}) {
        SCOPED_TRACE(dstlen);
        EXPECT_EQ(capture_stdout([&] { morv_escape_parameter("abc", buf, dstlen); }),
                  parameter_err);
    }
    EXPECT_EQ(capture_stdout([&] { morv_escape_parameter(nullptr, buf, 4); }), parameter_err);
    EXPECT_EQ(std::string(buf, 4), "XXXX");
    EXPECT_EQ(capture_stdout([&] { morv_escape_parameter("abc", nullptr, 4); }), parameter_err);
}

// ---- The shells are the judge of what the escaped text means. ----

struct shell {
    const char *name;                // for messages
    std::vector<const char *> argv0; // the words before "-c SCRIPT"
    // yash turns a whole -c script that is not valid text in its locale into
    // an empty one, whatever the quoting: such values cannot reach it at all.
    bool needs_valid_text = false;
};

// Names the shell in test output instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const shell &sh, std::ostream *os) {
    *os << sh.name;
}

const shell shells[] = {
    {"dash", {"dash"}},
    {"bash", {"bash"}},
    {"busybox sh", {"busybox", "sh"}},
    {"mksh", {"mksh"}},
    {"zsh (sh emulation)", {"zsh", "--emulate", "sh"}},
    {"yash", {"yash"}, true},
    {"posh", {"posh"}},
    {"ksh", {"ksh"}},
};

bool valid_text_in(const std::string &text, const char *locale) {
    const locale_t loc = newlocale(LC_CTYPE_MASK, locale, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return false;
    const locale_t old = uselocale(loc);
    std::mbstate_t state{};
    bool valid = true;
    for (std::size_t at = 0; valid && at < text.size();) {
        const std::size_t n = std::mbrtowc(nullptr, text.data() + at, text.size() - at, &state);
        valid = n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2);
        at += n == 0 ? 1 : n;
    }
    uselocale(old);
    freelocale(loc);
    return valid;
}

std::string find_program(const std::string &name) {
    for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs the shell with execve (no other shell in between) in directory cwd
// and returns what it printed, or a description of how it failed.
std::string run_shell(const std::string &path, const shell &sh, const std::string &script,
                      const std::string &locale, const std::string &cwd) {
    std::vector<std::string> words(sh.argv0.begin(), sh.argv0.end());
    words.insert(words.end(), {"-c", script});
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string lc_all = "LC_ALL=" + locale;
    std::string env_path = "PATH=/usr/bin:/bin";
    std::string home = "HOME=/nonexistent";
    char *envp[] = {lc_all.data(), env_path.data(), home.data(), nullptr};

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (chdir(cwd.c_str()) == 0)
            execve(path.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[1024];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += " [exit status " + std::to_string(status) + "]";
    return text;
}

std::vector<std::string> hostile_values() {
    std::vector<std::string> values = {
        " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "two words",
        "  lead and trail  ",
        "\"double\" 'single'",
        "'",
        "\"",
        "\\",
        "\\\\n",
        "back\\slash\\",
        "$(touch pwned)",
        "`touch pwned`",
        "${HOME}",
        "$((6*7))",
        "$1$#$?$$",
        "*",
        "?",
        "[ab]",
        "*.txt",
        "~",
        "~root/x",
        "#comment",
        "a #b",
        "!",
        "!!",
        "a=b",
        "=",
        "-n",
        "--",
        "a;b|c&d",
        ">pwned",
        "<in 2>&1",
        "{a,b}",
        "%s%d",
        "gr\xc3\xbc\xc3\x9f dich",
        "\xe6\x97\xa5\xe6\x9c\xac",
        "no\xc2\xa0"
        "break",
        "ideo\xe3\x80\x80space",
        "\xff",
        "a\xff"
        "b",
        "line one\nline two",
        "tab\there",
        "\n",
        "",
    };
    for (int c = 0x20; c < 0x7f; ++c)
        values.emplace_back(1, static_cast<char>(c));
    // Every Unicode blank a multibyte-aware shell may split on, inside a word.
    for (const char *blank : {"\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x83", "\xe2\x80\x86",
                              "\xe2\x80\x88", "\xe2\x80\x8a", "\xe2\x81\x9f", "\xe3\x80\x80"})
        values.push_back(std::string("a") + blank + "-b");
    return values;
}

std::string up_to_control(const std::string &value) {
    std::size_t end = 0;
    while (end < value.size() && static_cast<unsigned char>(value[end]) >= 0x20 &&
           value[end] != 0x7f)
        ++end;
    return value.substr(0, end);
}

class ShellRoundTrip : public ::testing::TestWithParam<shell> {};

TEST_P(ShellRoundTrip, ReadsBackOneLiteralWord) {
    const shell &sh = GetParam();
    const std::string path = find_program(sh.argv0.front());
    if (path.empty()) {
        // CI installs every shell, and there a missing one must not pass.
        const char *require = std::getenv("MORV_REQUIRE_ALL");
        if (require != nullptr && std::string(require) == "1")
            FAIL() << "shell not installed: " << sh.name;
        GTEST_SKIP() << "shell not installed: " << sh.name;
    }

    // Files a glob or a stray redirection would find or create.
    morv_test::temp_tree cwd;
    cwd.write("a", "");
    cwd.write("b.txt", "");
    for (const char *locale : {"C", "C.UTF-8"}) {
        int unreadable = 0;
        for (const auto &value : hostile_values()) {
            SCOPED_TRACE(std::string(sh.name) + ", " + locale + ", value \"" + value + "\"");
            if (sh.needs_valid_text && !valid_text_in(value, locale)) {
                ++unreadable;
                continue;
            }
            char escaped[1024];
            morv_escape_parameter(value.c_str(), escaped, sizeof escaped);
            const std::string script =
                "set -- " + std::string(escaped) + "; printf \"%s|%s\" \"$#\" \"$1\"";
            EXPECT_EQ(run_shell(path, sh, script, locale, cwd.root()), "1|" + up_to_control(value));
        }
        EXPECT_NE(access(cwd.path("pwned").c_str(), F_OK), 0) << "a value ran as a command";
        if (unreadable > 0)
            std::printf("[ NOTE     ] %s, %s: %d values skipped: not valid text in the locale, "
                        "which %s cannot read in a script at all\n",
                        sh.name, locale, unreadable, sh.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRoundTrip, ::testing::ValuesIn(shells),
                         [](const auto &p) { return std::string(p.param.argv0.front()); });

} // namespace
