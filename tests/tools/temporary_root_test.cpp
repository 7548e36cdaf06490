// The simulator's temporary instrument directory: made marked and held, removed when it ends, and
// removed by a later simulator only when the one that made it has gone and everything says it is one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "temporary_root.h"

namespace {

// Builds directories by hand and through TemporaryRoot, then checks what remove_abandoned_roots
// takes away and what it leaves. The first test follows a live root from construction to
// destruction, with a sweep in between. The second lays out a table of leftovers side by side,
// sweeps their parent once, and compares both the disk and the returned paths with each row's
// expectation. Link targets sit in a separate directory, so following a link shows up as a missing
// file there.
bool exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as present even if its target has
    // gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Replaces earlier content, which the marker cases rely on; the temporary stream closes at the end
// of the statement, so nothing keeps the file open.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What a killed simulator leaves: its directory, marked, with an instrument in it, and nobody holding
// the marker.
void leave_root(const std::string& path, mode_t mode = 0700)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
    // mkdir's mode is cut by the umask: under 077, a requested 0755 would become 0700 and the case
    // that others may enter would lose its point. chmod sets the exact bits.
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    write_text(path + "/" + TemporaryRoot::kMarker, "audio-sim instrument root of process 12345\n");
    ASSERT_EQ(0, ::mkdir((path + "/proc").c_str(), 0755));
    write_text(path + "/proc/reg", "0x0\n");
}

TEST(TemporaryRoot, IsMarkedWhileItLivesAndGoneAfterwards)
{
    TempDir dir;
    std::string path;
    {
        TemporaryRoot root(dir.path());
        path = root.path();
        // Dropping the last six characters must leave the prefix: audio-sim-Ab12cd gives
        // audio-sim-.
        EXPECT_EQ(dir.path() + "/audio-sim-", path.substr(0, path.size() - 6));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_TRUE(exists(path + "/" + TemporaryRoot::kMarker));
        // Gives the root content, so its destructor has to clear a directory that is not empty.
        write_text(path + "/something", "of the instrument");
        // Another simulator starting meanwhile leaves it be.
        EXPECT_TRUE(remove_abandoned_roots(dir.path()).empty());
        EXPECT_TRUE(exists(path + "/something"));
    }
    EXPECT_FALSE(exists(path));
}

struct Leftover {
    const char* what;
    const char* name;
    // Makes what lies at `path` (the temporary directory's `name`); `outside` is a directory of the test's.
    std::function<void(const std::string& path, const std::string& outside)> make;
    // The expected outcome: true if the sweep must delete the entry and report its path.
    bool removed;
};

TEST(AbandonedRoots, OnlyAMarkedDirectoryOfOursWhoseSimulatorWentIsRemoved)
{
    // Most refused rows start from a root that would be removed and change one property, so a
    // refusal points to that property. For example, audio-sim-Ab12c has five characters after the
    // prefix, not six.
    const Leftover cases[] = {
        {"a killed simulator's", "audio-sim-Ab12cd", [](const std::string& p, const std::string&) { leave_root(p); },
         true},
        {"a killed simulator's with links to a file and a directory outside", "audio-sim-Ab12ce",
         [](const std::string& p, const std::string& outside) {
             leave_root(p);
             write_text(outside + "/precious", "kept");
             ASSERT_EQ(0, ::symlink((outside + "/precious").c_str(), (p + "/proc/link").c_str()));
             ASSERT_EQ(0, ::mkdir((outside + "/folder").c_str(), 0755));
             write_text(outside + "/folder/precious", "kept");
             ASSERT_EQ(0, ::symlink((outside + "/folder").c_str(), (p + "/folder").c_str()));
         },
         true},
        {"one without the marker", "audio-sim-Ab12cf",
         [](const std::string& p, const std::string&) {
             leave_root(p);
             ::unlink((p + "/" + TemporaryRoot::kMarker).c_str());
         },
         false},
        {"one whose marker says something else", "audio-sim-Ab12cg",
         [](const std::string& p, const std::string&) {
             leave_root(p);
             write_text(p + "/" + TemporaryRoot::kMarker, "mine\n");
         },
         false},
        {"one whose marker is empty (a simulator starting)", "audio-sim-Ab12ch",
         [](const std::string& p, const std::string&) {
             leave_root(p);
             write_text(p + "/" + TemporaryRoot::kMarker, "");
         },
         false},
        {"one whose marker is a link", "audio-sim-Ab12ci",
         [](const std::string& p, const std::string& outside) {
             leave_root(p);
             const std::string marker = p + "/" + TemporaryRoot::kMarker;
             ::rename(marker.c_str(), (outside + "/marker").c_str());
             // The marker's text stays right when read through the link, so only its being a link
             // sets this row apart.
             ASSERT_EQ(0, ::symlink((outside + "/marker").c_str(), marker.c_str()));
         },
         false},
        {"a link to a killed simulator's directory", "audio-sim-Ab12cj",
         [](const std::string& p, const std::string& outside) {
             leave_root(outside + "/audio-sim-Zz99zz");
             ASSERT_EQ(0, ::symlink((outside + "/audio-sim-Zz99zz").c_str(), p.c_str()));
         },
         false},
        {"one others may enter", "audio-sim-Ab12ck",
         [](const std::string& p, const std::string&) { leave_root(p, 0755); }, false},
        {"one of another name", "audio-sim-Ab12c", [](const std::string& p, const std::string&) { leave_root(p); },
         false},
        {"another program's", "audio-panel.Ab12cd", [](const std::string& p, const std::string&) { leave_root(p); },
         false},
    };
    TempDir tmp, outside;
    for (const Leftover& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(tmp.path() + "/" + c.name, outside.path());
    }
    // Another user's, where this test may give it away.
    const std::string others = tmp.path() + "/audio-sim-Ot4er5";
    leave_root(others);
    // Giving a directory away needs root; otherwise it stays the test's own and the check on it
    // below is skipped.
    const bool givenAway = ::geteuid() == 0 && ::chown(others.c_str(), 65534, 65534) == 0;

    const std::vector<std::string> removed = remove_abandoned_roots(tmp.path());
    for (const Leftover& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.path() + "/" + c.name;
        EXPECT_EQ(!c.removed, exists(path));
        // Counting, rather than finding, also catches a path reported twice.
        EXPECT_EQ(c.removed ? 1 : 0, std::count(removed.begin(), removed.end(), path));
    }
    EXPECT_TRUE(exists(outside.path() + "/precious")) << "a link was followed";
    EXPECT_TRUE(exists(outside.path() + "/folder/precious")) << "a link was followed";
    EXPECT_TRUE(exists(outside.path() + "/audio-sim-Zz99zz/proc/reg")) << "a link was followed";
    if (givenAway) {
        EXPECT_TRUE(exists(others + "/proc/reg")) << "another user's directory was removed";
    }
    // Nothing more to remove.
    EXPECT_TRUE(remove_abandoned_roots(tmp.path()).empty());
}

} // namespace
