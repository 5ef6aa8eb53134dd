// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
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

// The call writes into dstlen bytes between two guards, which must stay as
// they were: a write outside the buffer fails in every build, not only
// under a sanitizer.
escaped escape(const std::string &value, int dstlen) {
    constexpr std::size_t guard = 32;
    const auto size = static_cast<std::size_t>(dstlen);
    std::vector<char> area(guard + size + guard, 'G');
    std::fill_n(area.begin() + guard, size, 'X');
    escaped e;
    e.out =
        capture_stdout([&] { morv_escape_parameter(value.c_str(), area.data() + guard, dstlen); });
    EXPECT_EQ(std::string(area.begin(), area.begin() + guard), std::string(guard, 'G'))
        << "written before the buffer";
    EXPECT_EQ(std::string(area.end() - guard, area.end()), std::string(guard, 'G'))
        << "written past the buffer";
    e.buf.assign(area.begin() + guard, area.end() - guard);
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
        // Bytes from 128 up go inside single quotes, a whole run at a time.
        {"gr\xc3\xbc\xc3\x9f", "gr'\xc3\xbc\xc3\x9f'"},
        {"caf\xc3\xa9", "caf'\xc3\xa9'"},
        {"\xff", "'\xff'"},
        {"a\x80"
         "b",
         "a'\x80'b"},
        {"\xb1;echo INJECTED", "'\xb1'\\;echo\\ INJECTED"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
         "'\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e'\\.txt"},
        // BIG5's 0x5C trailing byte and ideographic space (0xA1 0x40).
        {"\xb3\\", "'\xb3'\\\\"},
        {"a\xa1@b", "a'\xa1'\\@b"},
        {"-rf\xa1\xa1/", "\\-rf'\xa1\xa1'\\/"},
        {"a\xe3\x80\x80"
         "b",
         "a'\xe3\x80\x80'b"},
        {"\xe1\x9a\x80\xe2\x80\x80 \xe2\x81\x9f", "'\xe1\x9a\x80\xe2\x80\x80'\\ '\xe2\x81\x9f'"},
        {"\xe3\x80", "'\xe3\x80'"},
        {"\xc3\xa9\n\xc3\xa9", "'\xc3\xa9'"},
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
    const std::string e_acute = "\xc3\xa9";  // a run of two bytes from 128 up
    const std::string utf8 = e_acute + "!";  // the run, then a pair
    const std::string ideo = "\xe3\x80\x80"; // U+3000, a run of three
    const boundary cases[] = {
        {"a b", 1, "", 478},
        {"a b", 2, "a", 467},
        {"a b", 3, "a", 467},
        {"a b", 4, "a\\ ", 478},
        {"a b", 5, "a\\ b", 501},
        {"a b", 6, "a\\ b", 0},
        {"a b", 7, "a\\ b", 0},
        // A run opens with room for its quote, its first byte and the closing
        // quote; each further byte keeps the closing quote's place.
        {"\x80", 1, "", 489},
        {"\x80", 3, "", 489},
        {"\x80", 4, "'\x80'", 501},
        {"\x80", 5, "'\x80'", 0},
        {e_acute, 1, "", 489},
        {e_acute, 2, "", 489},
        {e_acute, 3, "", 489},
        {e_acute, 4, "'\xc3'", 489},
        {e_acute, 5, "'\xc3\xa9'", 501},
        {e_acute, 6, "'\xc3\xa9'", 0},
        {utf8, 4, "'\xc3'", 489},
        {utf8, 5, "'\xc3\xa9'", 467},
        {utf8, 6, "'\xc3\xa9'", 467},
        {utf8, 7, "'\xc3\xa9'\\!", 501},
        {utf8, 8, "'\xc3\xa9'\\!", 0},
        {"a" + e_acute, 4, "a", 489},
        {"a" + e_acute, 5, "a'\xc3'", 489},
        {ideo, 5, "'\xe3\x80'", 489},
        {ideo, 6, "'\xe3\x80\x80'", 501},
        {ideo, 7, "'\xe3\x80\x80'", 0},
        {e_acute + "\n", 5, "'\xc3\xa9'", 454},
        {e_acute + "\n", 6, "'\xc3\xa9'", 0},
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\", dstlen " + std::to_string(c.dstlen));
        const auto e = escape(c.value, c.dstlen);
        ASSERT_EQ(e.buf.size(), static_cast<std::size_t>(c.dstlen));
        expect_holds(e, c.expected);
        EXPECT_EQ(e.out, c.message_line == 0 ? "" : no_room(c.message_line));
    }
}

// The units the buffer rules count in an escaped text: a backslash with the
// byte it quotes, a single letter or digit, or a quoted run of bytes from
// 128 up (quotes included).
std::vector<std::string> units_of(const std::string &text) {
    std::vector<std::string> units;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 1;
        if (text[at] == '\\')
            n = 2;
        else if (text[at] == '\'')
            n = text.find('\'', at + 1) + 1 - at;
        units.push_back(text.substr(at, n));
        at += n;
    }
    return units;
}

// What of the escaped text fits into dstlen bytes, and the message line:
// a unit of n bytes at index i fits when i + n < dstlen; a run may be cut,
// and m of its bytes fit with their two quotes when i + m + 2 < dstlen.
std::pair<std::string, int> fit(const std::string &full, int dstlen) {
    const auto room = static_cast<std::size_t>(dstlen);
    std::string fitted;
    for (const auto &unit : units_of(full)) {
        if (fitted.size() + unit.size() < room) {
            fitted += unit;
            continue;
        }
        if (unit[0] != '\'')
            return {fitted, unit[0] == '\\' ? 467 : 478};
        if (fitted.size() + 3 < room)
            fitted += "'" + unit.substr(1, room - fitted.size() - 3) + "'";
        return {fitted, 489};
    }
    return {fitted, fitted.size() + 1 >= room ? 501 : 0};
}

std::string repeated(const std::string &piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

TEST(EscapeParameter, EveryBufferSizeOfLongValues) {
    // Long values cross from blocks of bytes that need no room checks to the
    // checked end of the buffer; every size must still cut at the same unit,
    // and nothing may land in the guard bytes on either side of the buffer.
    struct long_case {
        std::string piece;
        std::string escaped_piece;
    };
    const std::string punct = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    std::string punct_escaped;
    for (char c : punct)
        punct_escaped += std::string("\\") + c;
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x80\xb1\xa1";
    const long_case cases[] = {
        {"abcXYZ0123456789", "abcXYZ0123456789"},
        {"a-b c/d;e'f$g(h)", "a\\-b\\ c\\/d\\;e\\'f\\$g\\(h\\)"},
        {"gr\xc3\xbc\xc3\x9f\xe3\x80\x80\xc3\xa9!", "gr'\xc3\xbc\xc3\x9f\xe3\x80\x80\xc3\xa9'\\!"},
        // Blocks of 16 and more pairs, and long runs of bytes from 128 up.
        {punct, punct_escaped},
        {"x" + punct, "x" + punct_escaped},
        {cjk + "ab", "'" + cjk + "'ab"},
        {cjk + cjk + punct, "'" + cjk + cjk + "'" + punct_escaped},
        // Runs of one byte between single ASCII bytes, ending anywhere in a
        // block.
        {"\xb1"
         "a\xfe;\x81\x81 ",
         "'\xb1'a'\xfe'\\;'\x81\x81'\\ "},
        // The dearest bytes there are, 5 for each 2, in both phases: every
        // block of them fills all the room its check leaves.
        {repeated("\xb1;", 16), repeated("'\xb1'\\;", 16)},
        {repeated(";\xb1", 16), repeated("\\;'\xb1'", 16)},
    };
    for (const auto &c : cases) {
        const std::string value = repeated(c.piece, 5);
        const std::string full = repeated(c.escaped_piece, 5);
        for (int dstlen = 1; dstlen <= static_cast<int>(full.size()) + 3; ++dstlen) {
            SCOPED_TRACE("value \"" + value + "\", dstlen " + std::to_string(dstlen));
            const auto [fitted, line] = fit(full, dstlen);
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
    // yash refuses a whole -c script that is not text in its locale and
    // runs nothing of it, whatever the quoting.
    bool refuses_non_text = false;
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

// Every charset glibc ships whose bytes below 128 are ASCII, by its kind:
// single-byte, UTF-8, and the multibyte ones where a byte from 128 up may
// lead a character whose trailing byte is ASCII punctuation or a blank.
const char *const locales[] = {
    "C",
    "C.UTF-8",
    "zh_CN.GBK",
    "zh_CN.GB18030",
    "zh_TW.BIG5",
    "zh_HK.BIG5-HKSCS",
    "ja_JP.EUC-JP",
    "ko_KR.EUC-KR",
    "zh_TW.EUC-TW",
};

bool locale_exists(const char *locale) {
    const locale_t loc = newlocale(LC_ALL_MASK, locale, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return false;
    freelocale(loc);
    return true;
}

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

struct shell_run {
    std::string out; // what it printed, and how it failed when it did
    std::string err; // what it wrote to standard error
};

// Runs the shell with execve (no other shell in between) in directory cwd,
// with nothing on standard input.
shell_run run_shell(const std::string &path, const shell &sh, const std::string &script,
                    const std::string &locale, const morv_test::temp_tree &cwd) {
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
    const std::string err_path = cwd.path(".stderr");

    shell_run run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {"pipe failed", ""};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDERR_FILENO);
        if (chdir(cwd.root().c_str()) == 0)
            execve(path.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(out[1]);
    run.out = morv_test::read_all(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.out += " [exit status " + std::to_string(status) + "]";
    const int err = open(err_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (err >= 0) {
        run.err = morv_test::read_all(err);
        close(err);
    }
    return run;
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
        "line one\nline two",
        "tab\there",
        "\n",
        "",
        // Text: UTF-8, and CJK in each double-byte charset.
        "gr\xc3\xbc\xc3\x9f dich",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
        "\xe4\xb8\xad\xe6\x96\x87 \xe6\x96\x87\xe4\xbb\xb6",
        "\xd6\xd0\xce\xc4.txt", // GBK
        "\xa4\xa4\xa4\xe5;x",   // BIG5
        "\xb3\x5c\xa5\x5c|x",   // BIG5 characters ending in 0x5C
        "\xc6\xfc\xcb\xdc&x",   // EUC-JP
        "\xc7\xd1\xb1\xdb$x",   // EUC-KR
        "\x8e\xa2\xa1\xa1;x",   // EUC-TW, four bytes
        "\x81\x30\x81\x30;x",   // GB18030, four bytes with digits
        "\x95\x5c;x",           // Shift_JIS, not valid here
        "\xff",
        "a\xff"
        "b",
        // A lead byte before a character of the command line's grammar.
        "\xb1;echo INJECTED",
        "\xb1;touch pwned",
        "\xb1$(touch pwned)",
        "\xb1`touch pwned`",
        "\xb1'",
        "\xb1\"",
        "\xb1\\",
        "\xb1\\;touch pwned",
        // Once a backslash joins the lead byte, what follows is live: here a
        // redirection that creates a file.
        "a\xb1>pwned",
        "\xb1;\xb1>pwned",
    };
    for (int c = 0x20; c < 0x7f; ++c)
        values.emplace_back(1, static_cast<char>(c));
    // Every class of lead byte, before every printable ASCII character.
    for (const char lead : {'\x81', '\x8e', '\xa1', '\xb1', '\xe4', '\xfe'})
        for (int c = 0x20; c < 0x7f; ++c) {
            values.push_back(std::string(1, lead) + static_cast<char>(c) + "z");
            if (c < '0' || (c > '9' && c < 'A') || (c > 'Z' && c < 'a') || c > 'z')
                values.push_back("a" + std::string(1, lead) + static_cast<char>(c));
        }
    // Blanks of the multibyte charsets a shell may split on, inside words:
    // Unicode's in UTF-8, the ideographic space in the double-byte sets.
    for (const char *blank : {"\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x83", "\xe2\x80\x86",
                              "\xe2\x80\x88", "\xe2\x80\x8a", "\xe2\x81\x9f", "\xe3\x80\x80",
                              "\xc2\xa0", "\xa1\xa1", "\xa1\x40", "\xa1\xa1\xa1\xa1"})
        values.push_back(std::string("-rf") + blank + "/");
    return values;
}

std::string up_to_control(const std::string &value) {
    std::size_t end = 0;
    while (end < value.size() && static_cast<unsigned char>(value[end]) >= 0x20 &&
           value[end] != 0x7f)
        ++end;
    return value.substr(0, end);
}

// What a POSIX shell makes of an escaped word, in a locale whose bytes are
// read one at a time: a backslash quotes the next byte, single quotes quote
// all up to the next one.
std::string read_word(const std::string &text) {
    std::string word;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\')
            word += text[++at];
        else if (text[at] == '\'')
            for (++at; at < text.size() && text[at] != '\''; ++at)
                word += text[at];
        else
            word += text[at];
    }
    return word;
}

// The control: the same word as one plain single-quoted string.
std::string single_quoted(const std::string &word) {
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// One command line a shell must read as exactly the word expected.
struct shell_case {
    std::string value;    // for messages
    std::string escaped;  // as the escaper wrote it
    std::string expected; // the word the shell must read
};

// Each value escaped whole into the buffer size the header promises is
// enough, and cut at every smaller size: a cut result must still be one
// word, and a prefix of the value.
std::vector<shell_case> shell_cases() {
    std::vector<shell_case> cases;
    for (const auto &value : hostile_values()) {
        SCOPED_TRACE("value \"" + value + "\"");
        const int enough = std::max(3 * static_cast<int>(value.size()) + 2, 4);
        const auto whole = escape(value, enough);
        EXPECT_EQ(whole.out, "") << "3 x length + 2 bytes were not enough";
        const std::string full = whole.text();
        EXPECT_EQ(read_word(full), up_to_control(value));
        cases.push_back({value, full, up_to_control(value)});
        std::string last = full;
        for (int dstlen = static_cast<int>(full.size()); dstlen >= 1; --dstlen) {
            const std::string cut = escape(value, dstlen).text();
            if (cut == last || cut.empty())
                continue;
            last = cut;
            const std::string word = read_word(cut);
            EXPECT_EQ(up_to_control(value).compare(0, word.size(), word), 0)
                << "cut at " << dstlen << " to \"" << cut << "\", not a prefix";
            cases.push_back({value, cut, word});
        }
    }
    return cases;
}

// A script that reads each case's text as the arguments of set and records
// their count and the first; one printf at the end (not every shell has it
// built in).  The records go to one variable per hundred cases: a shell
// copies a variable it appends to, and one for all is quadratic.
std::string script_for(const std::vector<const shell_case *> &batch,
                       std::string (*text_of)(const shell_case &), std::string &expected) {
    constexpr std::size_t per_variable = 100;
    std::string script = "nl='\n'\n";
    std::string all;
    expected.clear();
    for (std::size_t n = 0; n < batch.size(); ++n) {
        const std::string tag = std::to_string(n);
        const std::string r = "r" + std::to_string(n / per_variable);
        if (n % per_variable == 0) {
            script += r + "=\n";
            all += "$" + r;
        }
        script +=
            "set -- " + text_of(*batch[n]) + "; " + r + "=\"${" + r + "}" + tag + "|$#|$1$nl\"\n";
        expected += tag + "|1|" + batch[n]->expected + "\n";
    }
    script += "printf '%s' \"" + all + "\"\n";
    return script;
}

std::string escaped_text(const shell_case &c) {
    return c.escaped;
}
std::string control_text(const shell_case &c) {
    return single_quoted(c.expected);
}

class ShellRoundTrip : public ::testing::TestWithParam<std::tuple<shell, const char *>> {
  protected:
    // The cases the shell may read wrong.  Each case adds one record to the
    // output, in order: a run whose records all come back proves its cases;
    // otherwise the records before the first that differs do, the case at
    // it is a suspect, and what follows is read again, a window at a time
    // (doubled while windows come back whole).  A run holds at most what one
    // argument can (the kernel takes 128 KiB): starting a shell costs an
    // emulated board far more than its reading.  A suspect's own runs
    // decide it.
    void find_suspects(const std::vector<const shell_case *> &cases,
                       std::vector<const shell_case *> &suspects) {
        constexpr std::size_t script_bytes = 96 * 1024;
        constexpr std::size_t line_bytes = 40; // a case's line beside its text
        constexpr std::size_t after_suspect = 32;
        std::size_t window = cases.size();
        for (std::size_t from = 0; from < cases.size();) {
            std::size_t n = 0;
            for (std::size_t bytes = 0; from + n < cases.size() && n < window; ++n) {
                bytes += cases[from + n]->escaped.size() + line_bytes;
                if (n > 0 && bytes > script_bytes)
                    break;
            }
            const std::vector<const shell_case *> part(
                cases.begin() + static_cast<std::ptrdiff_t>(from),
                cases.begin() + static_cast<std::ptrdiff_t>(from + n));
            std::string expected;
            const std::string out =
                run_shell(path_, sh_, script_for(part, escaped_text, expected), locale_, cwd_).out;
            if (out == expected) {
                from += n;
                window = 2 * n;
                continue;
            }
            const std::size_t right = std::min(lines_alike(out, expected), n - 1);
            suspects.push_back(part[right]);
            from += right + 1;
            window = after_suspect;
        }
    }

    // Whether the shell reads the case's text back alone; its run and the
    // expected output when asked.
    bool reads_back(const shell_case *c, std::string (*text_of)(const shell_case &),
                    shell_run *run = nullptr, std::string *expected = nullptr) {
        std::string want;
        shell_run got = run_shell(path_, sh_, script_for({c}, text_of, want), locale_, cwd_);
        const bool right = got.out == want;
        if (run != nullptr)
            *run = std::move(got);
        if (expected != nullptr)
            *expected = want;
        return right;
    }

    // How many whole lines the two texts begin with alike.
    static std::size_t lines_alike(const std::string &a, const std::string &b) {
        std::size_t lines = 0;
        for (std::size_t at = 0;;) {
            const std::size_t end = b.find('\n', at);
            if (end == std::string::npos || a.compare(at, end + 1 - at, b, at, end + 1 - at) != 0)
                return lines;
            ++lines;
            at = end + 1;
        }
    }

    shell sh_;
    std::string path_;
    std::string locale_;
    morv_test::temp_tree cwd_;
};

// Nothing of the script ran, and the shell said why (in the locale's
// language, so not matched).
bool refused_whole_script(const shell_run &run) {
    return run.out.find('|') == std::string::npos && !run.err.empty();
}

bool require_all() {
    const char *require = std::getenv("MORV_REQUIRE_ALL");
    return require != nullptr && std::string(require) == "1";
}

TEST_P(ShellRoundTrip, ReadsBackOneLiteralWord) {
    sh_ = std::get<0>(GetParam());
    locale_ = std::get<1>(GetParam());
    path_ = find_program(sh_.argv0.front());
    // CI installs every shell and makes every locale, and there a missing
    // one must not pass.
    if (path_.empty()) {
        if (require_all())
            FAIL() << "shell not installed: " << sh_.name;
        GTEST_SKIP() << "shell not installed: " << sh_.name;
    }
    if (!locale_exists(locale_.c_str())) {
        const std::string why = "locale " + locale_ + " not available (localedef -i " +
                                locale_.substr(0, locale_.find('.')) + " -f " +
                                locale_.substr(locale_.find('.') + 1) + " " + locale_ + ")";
        if (require_all())
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    // Files a glob or a stray redirection would find or create.
    cwd_.write("a", "");
    cwd_.write("b.txt", "");

    // The same cases for every shell and locale: made once per process, they
    // cost an emulated board more than a shell reading them.
    static const auto cases = shell_cases();
    std::vector<const shell_case *> readable;
    std::vector<const shell_case *> not_text;
    for (const auto &c : cases)
        (sh_.refuses_non_text && !valid_text_in(c.escaped, locale_.c_str()) ? not_text : readable)
            .push_back(&c);
    // Such a shell must run nothing of those: one script holding them all
    // proves it at once, and otherwise they are judged like the rest.
    std::size_t refused_whole = 0;
    if (!not_text.empty()) {
        std::string expected;
        const auto run =
            run_shell(path_, sh_, script_for(not_text, escaped_text, expected), locale_, cwd_);
        if (refused_whole_script(run))
            refused_whole = not_text.size();
        else
            readable.insert(readable.end(), not_text.begin(), not_text.end());
    }
    std::vector<const shell_case *> suspects;
    find_suspects(readable, suspects);
    EXPECT_NE(access(cwd_.path("pwned").c_str(), F_OK), 0) << "a value ran as a command";

    // Where the shell cannot carry the word even in plain single quotes, it
    // is the shell's own limit, not the escaper's; so is yash refusing a
    // whole script it cannot convert to text (a byte from 128 up before a
    // quote is no character in the double-byte charsets): it then runs
    // nothing at all.
    std::vector<const shell_case *> limits;
    std::vector<const shell_case *> refused;
    int failures = 0;
    for (const shell_case *c : suspects) {
        // The shell's own limit first: a word it cannot read even in plain
        // single quotes.  A shell that refuses non-text refuses such a
        // control too, so it is asked about the escaped word first.
        shell_run run;
        std::string expected;
        if (!sh_.refuses_non_text && !reads_back(c, control_text)) {
            limits.push_back(c);
            continue;
        }
        if (reads_back(c, escaped_text, &run, &expected))
            continue; // misread only beside other cases, never alone
        if (sh_.refuses_non_text && refused_whole_script(run)) {
            refused.push_back(c);
            continue;
        }
        if (sh_.refuses_non_text && !reads_back(c, control_text)) {
            limits.push_back(c);
            continue;
        }
        ++failures;
        ADD_FAILURE() << sh_.name << ", " << locale_ << ": value \"" << c->value
                      << "\" escaped as \"" << c->escaped << "\" reads back wrong:\n  expected "
                      << expected << "  got      " << run.out << "\n"
                      << run.err;
    }
    std::printf("[ INFO     ] %s, %s: %zu command lines, %d read wrong", sh_.name, locale_.c_str(),
                cases.size(), failures);
    if (!limits.empty())
        std::printf("; %zu the shell cannot read even in plain single quotes (its limit), "
                    "e.g. \"%s\"",
                    limits.size(), limits.front()->escaped.c_str());
    if (refused_whole + refused.size() > 0)
        std::printf("; %zu not text in the locale, refused whole and nothing run",
                    refused_whole + refused.size());
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(shells),
                                            ::testing::ValuesIn(locales)),
                         [](const auto &p) {
                             std::string name = std::string(std::get<0>(p.param).argv0.front()) +
                                                "_" + std::get<1>(p.param);
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
