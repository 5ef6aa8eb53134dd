// SPDX-License-Identifier: MIT
#include "report.h"

#include <cstdio>
#include <cstring>

namespace morv_test {

// Turns bytes and errno values into text for reports, and splits such reports back into a map. The
// two sides share one escaping rule: shown puts a backslash before ';' and '\', and fields steps
// over a backslash and its next character as a pair.
std::string shown(const char *bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            s += "\\n";
        } else if (c == ';' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[5];
            (void)std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

std::string errno_name(int err) {
    if (err == 0)
        return "0";
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : std::to_string(err);
}

// For "out=a\;b;n=0;" this gives out as a\;b, backslash kept, and n as 0. A last field without its
// ';' is dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> fields(const std::string &text) {
    std::map<std::string, std::string> f;
    std::string key, value;
    bool in_value = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_value) {
            if (c == '=')
                in_value = true;
            else
                key += c;
        } else if (c == '\\' && i + 1 < text.size()) {
            value += c;
            value += text[++i];
        } else if (c == ';') {
            f[key] = value;
            key.clear();
            value.clear();
            in_value = false;
        } else {
            value += c;
        }
    }
    return f;
}

} // namespace morv_test
