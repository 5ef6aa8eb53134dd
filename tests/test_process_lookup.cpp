// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "morv_lib_utility.h"
#include "programs.h"

using morv_test::capture_stdout;
using morv_test::open_descriptor_count;
using morv_test::programs;
using morv_test::temp_tree;

namespace {

struct lookup {
    int result = 0;
    int count = -1;
    int err = 0;           // errno after a failing call
    std::vector<int> pids; // all max + 1 slots, as the call left them
    std::string out;
};

// Calls the lookup with exactly max + 1 slots, pre-filled so that untouched
// slots show, and checks that no descriptor is left open.
lookup find(const char *name, int max) {
    lookup l;
    l.pids.assign(static_cast<std::size_t>(std::max(max, 0)) + 1, -7);
    const int before = open_descriptor_count();
    l.out = capture_stdout([&] {
        errno = 0;
        l.result = morv_lib_find_pid_by_name(name, l.pids.data(), max, &l.count);
        l.err = l.result < 0 ? errno : 0;
    });
    EXPECT_EQ(open_descriptor_count(), before) << "descriptor leaked by the lookup";
    return l;
}

std::vector<int> found_ids(const lookup &l) {
    return {l.pids.begin(), l.pids.begin() + std::max(l.count, 0)};
}

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FindPidByName, FindsExactlyTheProcessesOfTheExecutable) {
    programs p;
    const std::string path = p.install(p.name());
    const std::vector<int> started = {p.start(path), p.start(path), p.start(path)};

    const auto l = find(p.name().c_str(), 16);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(sorted(found_ids(l)), sorted(started));
    EXPECT_EQ(l.pids[3], 0);
    EXPECT_EQ(l.out, "");
}

TEST(FindPidByName, NoMatchIsAnEmptySuccess) {
    programs p;
    const auto l = find(p.name("none").c_str(), 4);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.pids[0], 0);
}

TEST(FindPidByName, FindsAProcessWhoseExecutableWasDeleted) {
    programs p;
    const std::string path = p.install(p.name());
    const pid_t pid = p.start(path);
    ASSERT_EQ(unlink(path.c_str()), 0);

    const auto l = find(p.name().c_str(), 4);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(found_ids(l), std::vector<int>{pid});
}

TEST(FindPidByName, StopsAtMaxAndTerminatesTheList) {
    programs p;
    const std::string path = p.install(p.name());
    std::vector<int> started;
    for (int i = 0; i < 4; ++i)
        started.push_back(p.start(path));

    const auto l = find(p.name().c_str(), 2);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.pids[2], 0);
    for (int id : found_ids(l))
        EXPECT_NE(std::find(started.begin(), started.end(), id), started.end()) << id;

    const auto none = find(p.name().c_str(), 0);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.pids[0], 0);
}

TEST(FindPidByName, NameIsTheWholeBaseName) {
    programs p;
    const pid_t short_one = p.start(p.install(p.name()));
    const pid_t long_one = p.start(p.install(p.name("bar")));

    EXPECT_EQ(found_ids(find(p.name().c_str(), 8)), std::vector<int>{short_one});
    EXPECT_EQ(found_ids(find(p.name("bar").c_str(), 8)), std::vector<int>{long_one});
    EXPECT_EQ(find(p.name("ba").c_str(), 8).count, 0);
    // The base name never holds a slash, whatever the directory.
    const std::string with_dir = "/" + p.name();
    EXPECT_EQ(find(with_dir.c_str(), 8).count, 0);
    const std::string tail = p.name().substr(1);
    EXPECT_EQ(find(tail.c_str(), 8).count, 0);
}

TEST(FindPidByName, RejectsUnusableArguments) {
    int pids[2] = {-7, -7};
    int count = -7;
    EXPECT_EQ(morv_lib_find_pid_by_name(nullptr, pids, 1, &count), -1);
    EXPECT_EQ(morv_lib_find_pid_by_name("sh", nullptr, 1, &count), -1);
    EXPECT_EQ(morv_lib_find_pid_by_name("sh", pids, 1, nullptr), -1);
    EXPECT_EQ(morv_lib_find_pid_by_name("sh", pids, -1, &count), -1);
    EXPECT_EQ(pids[0], -7);
    EXPECT_EQ(count, -7);
}

// A /proc laid out by hand, for what real processes cannot show.
class FakeProc : public ::testing::Test {
  protected:
    temp_tree tree;

    // "result errno count: every slot|output".
    static std::string run_lookup(const char *name, int max) {
        const auto l = find(name, max);
        std::string text = std::to_string(l.result) + " " + std::to_string(l.err) + " " +
                           std::to_string(l.count) + ":";
        for (int id : l.pids)
            text += " " + std::to_string(id);
        return text + "|" + l.out;
    }

    // The ids in the order the tree's directory listing yields them.
    std::vector<int> listing_order(const std::vector<int> &ids) const {
        std::vector<int> order;
        DIR *d = opendir(tree.path("proc").c_str());
        for (const dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            const int id = std::atoi(e->d_name);
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
                order.push_back(id);
        }
        if (d != nullptr)
            closedir(d);
        return order;
    }
};

TEST_F(FakeProc, OnlyNumericEntriesWithAMatchingLinkCount) {
    const std::string long_dir = "/" + std::string(195, 'd'); // with "/foo": 200 bytes
    tree.symlink("proc/11/exe", "/usr/sbin/foo");
    tree.symlink("proc/12/exe", "/usr/sbin/foo (deleted)");
    // Targets longer than 128 bytes are read whole: cut at 128, the first
    // would lose its base name and the last would end in ".../foo".
    tree.symlink("proc/13/exe", long_dir + "/foo");
    tree.symlink("proc/14/exe", std::string(127, 'x') + "/foo");
    tree.symlink("proc/15/exe", long_dir.substr(0, 124) + "/foobar");
    tree.symlink("proc/21/exe", "/usr/sbin/foo bar");
    tree.symlink("proc/22/exe", "/usr/sbin/foo (deleted) x");
    tree.symlink("proc/23/exe", "/usr/sbin/foo(deleted)");
    tree.symlink("proc/24/exe", "foo");             // no slash
    tree.write("proc/25/exe", "not a link");        // readlink fails
    tree.mkdir("proc/26");                          // no exe at all, like a kernel thread
    tree.write("proc/27", "not a directory");       // readlink fails with ENOTDIR
    tree.symlink("proc/self/exe", "/usr/sbin/foo"); // not a number
    tree.symlink("proc/foo/exe", "/usr/sbin/foo");
    tree.symlink("proc/0/exe", "/usr/sbin/foo");

    const auto r = morv_test::run_in_chroot(tree.root(), [] { return run_lookup("foo", 10); });
    MORV_REQUIRE_CHROOT(r);

    const std::vector<int> order = listing_order({11, 12, 13, 14});
    std::string expected = "0 0 " + std::to_string(order.size()) + ":";
    for (int id : order)
        expected += " " + std::to_string(id);
    expected += " 0";
    for (std::size_t i = order.size() + 1; i <= 10; ++i)
        expected += " -7";
    EXPECT_EQ(r.output, expected + "|");
}

// A /proc without a single process is none: no directory, an empty one (a
// mount point before the mount) or one of other entries only.  max 0 must
// not hide the difference, since it reads no process either way.
TEST_F(FakeProc, AProcWithoutAnyProcessIsReportedAsMissing) {
    struct listing_case {
        const char *what;
        void (*lay_out)(const temp_tree &);
        int max;
        const char *expected;
    };
    const listing_case cases[] = {
        {"no /proc", [](const temp_tree &t) { t.mkdir("empty"); }, 2,
         "-1 2 0: 0 -7 -7|cannot open /proc"},
        {"an empty /proc", [](const temp_tree &t) { t.mkdir("proc"); }, 2,
         "-1 2 0: 0 -7 -7|cannot open /proc"},
        {"an empty /proc, max 0", [](const temp_tree &t) { t.mkdir("proc"); }, 0,
         "-1 2 0: 0|cannot open /proc"},
        {"no numeric entry",
         [](const temp_tree &t) {
             t.symlink("proc/self", "1");
             t.mkdir("proc/sys");
             t.write("proc/mtd", "");
         },
         2, "-1 2 0: 0 -7 -7|cannot open /proc"},
        // Processes, none of them foo's: an answer, not a failure.
        {"processes, none matching",
         [](const temp_tree &t) {
             t.mkdir("proc/sys");
             t.symlink("proc/11/exe", "/usr/bin/bar");
         },
         2, "0 0 0: 0 -7 -7|"},
        {"processes, max 0",
         [](const temp_tree &t) {
             t.mkdir("proc/sys");
             t.symlink("proc/11/exe", "/usr/bin/foo");
         },
         0, "0 0 0: 0|"},
        // A process with no link (a kernel thread) is still a process.
        {"one process without a link", [](const temp_tree &t) { t.mkdir("proc/2"); }, 2,
         "0 0 0: 0 -7 -7|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_tree t;
        c.lay_out(t);
        const int max = c.max;
        const auto r = morv_test::run_in_chroot(t.root(), [max] { return run_lookup("foo", max); });
        MORV_REQUIRE_CHROOT(r);
        // ENOENT is 2 on every Linux architecture.
        EXPECT_EQ(r.output, c.expected);
    }
}

} // namespace
