// SPDX-License-Identifier: MIT
// The values the escaper is measured on, shared by the benchmark and the
// instruction counter.
#pragma once

#include <string>

namespace morv_bench {

enum mix { alnum, punct, utf8 };

inline std::string make_value(mix m, std::size_t size) {
    // "grüße déjà", split where a hex escape would swallow the next letter.
    static const char *const pieces[] = {"abcXYZ0123456789", "a-b c/d;e'f$g(h)",
                                         ("gr\xc3\xbc\xc3\x9f"
                                          "e d\xc3\xa9j\xc3\xa0")};
    const std::string piece = pieces[m];
    std::string v;
    while (v.size() < size)
        v += piece;
    v.resize(size);
    // Never end inside a UTF-8 sequence.
    while (m == utf8 && !v.empty() && (static_cast<unsigned char>(v.back()) & 0xC0) == 0xC0)
        v.pop_back();
    return v;
}

} // namespace morv_bench
