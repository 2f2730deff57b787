/*
 * Tests the directory helpers. ListDirectory matches wildcards with and without case folding,
 * fills in the directory flag and size, and empties its output when the directory is missing.
 * CreateUniqueFile and OpenUniqueFile make distinct files under a prefix and fail in a missing
 * directory. TempDirectory follows TMPDIR and falls back to /tmp.
 */
#include "platform/directory.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

// A set, so comparisons ignore the file system's listing order.
std::set<std::string> Names(const std::vector<DirEntry>& entries) {
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    return names;
}

TEST(ListDirectory, MatchesWildcards) {
    ScopedTempDir dir;
    dir.Write("a.eml", "12345");
    dir.Write("B.EML", "");
    dir.Write("a.htm", "");
    dir.Write("noext", "");
    dir.Write(".hidden", "");
    std::filesystem::create_directory(dir.File("sub.eml"));

    // The cases expect "*.*" to match every name, even "noext" with no dot and ".hidden", and the
    // subdirectory "sub.eml" to be listed like any file by "*.eml".
    struct Case {
        const char* pattern;
        bool ignoreCase;
        std::set<std::string> names;
    } cases[] = {
        {"*.eml", false, {"a.eml", "sub.eml"}},
        {"*.eml", true, {"a.eml", "B.EML", "sub.eml"}},
        {"?.htm", false, {"a.htm"}},
        {"*.*", false, {"a.eml", "B.EML", "a.htm", "noext", ".hidden", "sub.eml"}},
        {"*.txt", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<DirEntry> entries;
        ASSERT_TRUE(ListDirectory(dir.Path(), c.pattern, entries, c.ignoreCase));
        EXPECT_EQ(Names(entries), c.names) << c.pattern;
    }

    // A second listing checks the fields: only sub.eml is a directory, and a.eml's size is the
    // five bytes written to it.
    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirectory(dir.Path(), "*.eml", entries));
    for (const auto& e : entries) {
        EXPECT_EQ(e.isDirectory, e.name == "sub.eml") << e.name;
        if (e.name == "a.eml") {
            EXPECT_EQ(e.size, 5);
        }
    }
}

TEST(ListDirectory, FailsOnAMissingDirectory) {
    ScopedTempDir dir;
    // It starts with a stale entry, so the check below shows that a failed listing clears the
    // vector rather than leaving old entries.
    std::vector<DirEntry> entries{{"stale", false, 0}};
    EXPECT_FALSE(ListDirectory(dir.File("missing"), "*", entries));
    EXPECT_TRUE(entries.empty());
}

TEST(CreateUniqueFile, MakesDistinctFilesWithThePrefix) {
    ScopedTempDir dir;
    std::set<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        const std::string path = CreateUniqueFile(dir.Path(), "VZ");
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.rfind(dir.Path() + "/VZ", 0), 0u) << path;
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        paths.insert(path);
    }
    // Fifty calls must give fifty paths; any repeated name would shrink the set.
    EXPECT_EQ(paths.size(), 50u);
    EXPECT_TRUE(CreateUniqueFile(dir.File("missing"), "VZ").empty());
}

TEST(OpenUniqueFile, KeepsTheNewFileOpenForWriting) {
    ScopedTempDir dir;
    std::string path;
    const int fd = OpenUniqueFile(dir.Path(), ".pop3_", path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path.rfind(dir.Path() + "/.pop3_", 0), 0u) << path;
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(testing::ReadWholeFile(path), "abc");
    // A failed open returns -1 and also clears the path it was given.
    EXPECT_EQ(OpenUniqueFile(dir.File("missing"), "x", path), -1);
    EXPECT_TRUE(path.empty());
}

TEST(TempDirectory, FollowsTmpdir) {
    // TMPDIR is saved and restored, so the environment is unchanged for later tests.
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(TempDirectory(), "/var/tmp/x");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(TempDirectory(), "/tmp");
    if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace kovax
