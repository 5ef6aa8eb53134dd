// SPDX-License-Identifier: MIT
// Input: two bytes of dstlen (signed, little end first), then the value.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "morv_lib_utility.h"

using morv_fuzz::fail;

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}
bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Reads the escaped text back as a shell would; fails on anything unsafe:
// outside quotes only letters, digits and backslash pairs of ASCII
// punctuation; inside them only bytes from 128 up; quotes balanced.
std::string unescape(const std::string &out) {
    std::string value;
    for (std::size_t i = 0; i < out.size();) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == '\\') {
            if (i + 1 >= out.size())
                fail("dangling backslash");
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 || is_alnum(next) || is_control(next))
                fail("backslash before a character that needs none");
            value += out[i + 1];
            i += 2;
        } else if (c == '\'') {
            const std::size_t close = out.find('\'', i + 1);
            if (close == std::string::npos)
                fail("quote not closed");
            if (close == i + 1)
                fail("empty quotes for a value that is not empty");
            for (std::size_t q = i + 1; q < close; ++q)
                if (static_cast<unsigned char>(out[q]) < 0x80)
                    fail("ASCII inside quotes");
            value += out.substr(i + 1, close - i - 1);
            i = close + 1;
        } else if (is_control(c)) {
            fail("control character in the output");
        } else if (c >= 0x80) {
            fail("byte from 128 up outside quotes");
        } else if (!is_alnum(c)) {
            fail("unescaped shell character");
        } else {
            value += out[i++];
        }
    }
    return value;
}

// Whether a cut result is where the full one would stand, up to the
// closing quote a cut run gets where it stops.
bool is_prefix_of(const std::string &out, const std::string &full) {
    if (full.compare(0, out.size(), out) == 0)
        return true;
    return !out.empty() && out.back() == '\'' &&
           full.compare(0, out.size() - 1, out, 0, out.size() - 1) == 0 &&
           static_cast<unsigned char>(full[out.size() - 1]) >= 0x80;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    morv_fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const int dstlen = static_cast<std::int16_t>(data[0] | data[1] << 8) % 2048;
    std::string value(reinterpret_cast<const char *>(data + 2), size - 2);
    value = value.c_str(); // the function sees a terminated string
    std::string cut = value;
    for (std::size_t i = 0; i < cut.size(); ++i)
        if (is_control(static_cast<unsigned char>(cut[i])))
            cut.resize(i);

    if (dstlen <= 0) {
        char guard[4] = {'G', 'G', 'G', 'G'};
        morv_escape_parameter(value.c_str(), guard, dstlen);
        if (std::memcmp(guard, "GGGG", 4) != 0)
            fail("buffer written despite a bad length");
        return 0;
    }

    // Exactly dstlen bytes on the heap, so any overrun is caught.
    std::vector<char> dst(static_cast<std::size_t>(dstlen), 'X');
    morv_escape_parameter(value.c_str(), dst.data(), dstlen);
    if (dst.back() != '\0')
        fail("last byte not zero");
    const std::string out(dst.data());
    for (std::size_t i = out.size(); i < dst.size(); ++i)
        if (dst[i] != '\0')
            fail("bytes after the terminator not cleared");

    // Each byte takes at most three: a byte from 128 up alone between quotes.
    const std::size_t enough = std::max<std::size_t>(3 * cut.size() + 2, 4);
    const bool roomy = static_cast<std::size_t>(dstlen) >= enough;
    if (out == "''") {
        if (!cut.empty())
            fail("'' for a value that is not empty");
        return 0;
    }
    if (cut.empty() && roomy)
        fail("empty value did not become ''");
    const std::string back = unescape(out);
    if (cut.compare(0, back.size(), back) != 0)
        fail("output is not a prefix of the value");
    if (roomy && back != cut)
        fail("value cut short although it had room");
    if (!roomy) {
        std::vector<char> whole(enough);
        morv_escape_parameter(value.c_str(), whole.data(), static_cast<int>(whole.size()));
        if (!is_prefix_of(out, whole.data()))
            fail("cut result is not a prefix of the whole one");
    }
    return 0;
}
