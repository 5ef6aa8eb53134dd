// SPDX-License-Identifier: MIT
// Compiled with nothing before it: the header must include what it uses.
#include "morv_lib_utility.h"

static_assert(sizeof(subcmd_entry) == 5 * sizeof(void *));

#include <gtest/gtest.h>

#include <string>

// The header's version is the build's (defined by tests/CMakeLists.txt from
// project() and the pre-release marker): a release cannot carry the last
// one's macros.
TEST(Header, VersionIsTheBuilds) {
    const struct {
        const char *name;
        long header, build;
    } rows[] = {
        {"MAJOR", MORV_LIB_UTILITY_VERSION_MAJOR, MORV_BUILD_VERSION_MAJOR},
        {"MINOR", MORV_LIB_UTILITY_VERSION_MINOR, MORV_BUILD_VERSION_MINOR},
        {"PATCH", MORV_LIB_UTILITY_VERSION_PATCH, MORV_BUILD_VERSION_PATCH},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.header, row.build);
    }
    EXPECT_STREQ(MORV_LIB_UTILITY_VERSION, MORV_BUILD_VERSION);
    // The string begins with the numbers, then ends or goes on with '~'.
    const std::string numbers = std::to_string(MORV_LIB_UTILITY_VERSION_MAJOR) + "." +
                                std::to_string(MORV_LIB_UTILITY_VERSION_MINOR) + "." +
                                std::to_string(MORV_LIB_UTILITY_VERSION_PATCH);
    const std::string version = MORV_LIB_UTILITY_VERSION;
    EXPECT_EQ(version.substr(0, numbers.size()), numbers);
    EXPECT_TRUE(version.size() == numbers.size() || version[numbers.size()] == '~') << version;
}
