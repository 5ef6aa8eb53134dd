// SPDX-License-Identifier: MIT
// Input: two bytes of dstlen (signed, little end first), then the value.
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

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}
bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The UTF-8 Unicode blanks that must never stand unquoted.
std::size_t blank_at(const std::string &s, std::size_t at) {
    static const char *const blanks[] = {
        "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const char *b : blanks)
        if (s.compare(at, 3, b) == 0)
            return 3;
    return 0;
}

// Reads the escaped text back as a shell would; fails on anything unsafe.
std::string unescape(const std::string &out) {
    std::string value;
    for (std::size_t i = 0; i < out.size();) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == '\\') {
            if (i + 1 >= out.size())
                fail("dangling backslash");
            if (const std::size_t n = blank_at(out, i + 1)) {
                value += out.substr(i + 1, n);
                i += 1 + n;
                continue;
            }
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 || is_alnum(next) || is_control(next))
                fail("backslash before a character that needs none");
            value += out[i + 1];
            i += 2;
        } else if (is_control(c)) {
            fail("control character in the output");
        } else if (c < 0x80 && !is_alnum(c)) {
            fail("unescaped shell character");
        } else if (blank_at(out, i) != 0) {
            fail("unquoted Unicode blank");
        } else {
            value += out[i++];
        }
    }
    return value;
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

    const bool roomy = static_cast<std::size_t>(dstlen) >= 4 * cut.size() + 4;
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
    return 0;
}
