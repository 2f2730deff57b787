/*
 * Tests ReplacingFile, which writes into a temporary file beside its target. Commit puts that file
 * in the target's place. CommitNew refuses a name that already exists, and CommitFirstFree takes
 * the first candidate name not taken. Abandoning or destroying the object leaves the target as it
 * was. Several tests count the directory's entries to show that no temporary file is left behind.
 */
#include "platform/replacing_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

// Counts names that start with '.' as well, as the long-name test's loop sees them, so a leftover
// temporary raises the count.
size_t EntryCount(const std::string& dir) { return testing::SortedNames(dir).size(); }

TEST(ReplacingFile, OldContentStaysUntilCommitAndNoTemporaryFileRemains) {
    ScopedTempDir dir;
    const std::string target = dir.Write("summary.htm", "old");
    ReplacingFile file;
    ASSERT_TRUE(file.Open(target, 0600));
    file.Writer().Write("new\n");
    // Until Commit, the target still holds its old content.
    EXPECT_EQ(ReadWholeFile(target), "old");
    std::vector<DirEntry> htm;
    ASSERT_TRUE(ListDirectory(dir.Path(), "*.htm", htm));
    EXPECT_EQ(htm.size(), 1u) << "the temporary file must not match the readers' pattern";
    ASSERT_TRUE(file.Commit(/*durable=*/true));
    // Written through Write, the "\n" arrives as "\r\n".
    EXPECT_EQ(ReadWholeFile(target), "new\r\n");
    EXPECT_EQ(EntryCount(dir.Path()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode given to Open is carried onto the committed file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A target of the longest name a file may have: its temporary name, and that of
// a member held for it, are shortened to fit, and stay hidden from listings.
TEST(ReplacingFile, TargetsOfTheLongestNameGetTemporaryNamesThatFit) {
    ScopedTempDir dir;
    // 251 + ".htm" makes a 255-byte name, the length checked in the loop below.
    const std::string page = dir.File(std::string(251, 'p') + ".htm");
    ReplacingFile main;
    ASSERT_TRUE(main.Open(page)) << std::strerror(errno);
    main.Writer().Write("page");
    FileGroup group(page);
    ReplacingFile member;
    ASSERT_TRUE(member.Open(dir.File("member.png")));
    member.Writer().WriteRaw("png");
    // With a single candidate, Hold returns that name, member.png.
    ASSERT_EQ(group.Hold(member, [&](int) { return dir.File("member.png"); }, 1), dir.File("member.png"));
    for (const std::string& name : testing::SortedNames(dir.Path())) {
        EXPECT_LE(name.size(), 255u);
        // Before the group commits, every entry has a dot-prefixed temporary name, the main file's
        // and the member's alike.
        EXPECT_EQ(name.front(), '.') << "only temporary names before the commit: " << name;
    }
    ASSERT_TRUE(group.Commit(main));
    EXPECT_EQ(ReadWholeFile(page), "page");
    EXPECT_EQ(ReadWholeFile(dir.File("member.png")), "png");
    // Only the page and member.png remain once the temporaries are committed.
    EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

TEST(ReplacingFile, AbandonedOrDestroyedWithoutCommitLeavesTargetAlone) {
    ScopedTempDir dir;
    const std::string target = dir.Write("counter.dat", "7");
    {
        ReplacingFile file;
        ASSERT_TRUE(file.Open(target));
        // Destroyed at the end of this scope without a commit, so the target keeps "7".
        file.Writer().Write("8");
    }
    ReplacingFile abandoned;
    ASSERT_TRUE(abandoned.Open(target));
    abandoned.Abandon();
    // Commit after Abandon fails and writes nothing.
    EXPECT_FALSE(abandoned.Commit());
    EXPECT_EQ(ReadWholeFile(target), "7");
    EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(ReplacingFile, CommitNewNeverReplacesAnExistingFileEvenAnEmptyOne) {
    ScopedTempDir dir;
    const std::string taken = dir.Write("taken", "");
    ReplacingFile file;
    ASSERT_TRUE(file.Open(taken));
    file.Writer().WriteRaw("message");
    // An existing empty file still counts as taken, so CommitNew fails with EEXIST and leaves it
    // empty.
    EXPECT_FALSE(file.CommitNew());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadWholeFile(taken), "");
    EXPECT_EQ(EntryCount(dir.Path()), 1u);

    ReplacingFile fresh;
    ASSERT_TRUE(fresh.Open(dir.File("free")));
    fresh.Writer().WriteRaw("message");
    ASSERT_TRUE(fresh.CommitNew());
    EXPECT_EQ(ReadWholeFile(dir.File("free")), "message");
    EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

TEST(ReplacingFile, CommitFirstFreeTakesTheFirstNameNotTaken) {
    ScopedTempDir dir;
    dir.Write("a", "first");
    dir.Write("a2", "second");
    // Candidate 1 is "a", candidate n is "a" + n, and candidate 3 is an empty string. With a and
    // a2 taken and 3 skipped, the first free name is a4.
    const auto candidate = [&](int n) { return n == 3 ? std::string() : dir.File(n == 1 ? "a" : "a" + std::to_string(n)); };
    ReplacingFile file;
    ASSERT_TRUE(file.Open(dir.File("a")));
    file.Writer().WriteRaw("third");
    ASSERT_TRUE(file.CommitFirstFree(candidate, 5));
    EXPECT_EQ(file.Target(), dir.File("a4")) << "a3 was skipped";
    EXPECT_EQ(ReadWholeFile(dir.File("a")), "first");
    EXPECT_EQ(ReadWholeFile(dir.File("a2")), "second");
    EXPECT_EQ(ReadWholeFile(dir.File("a4")), "third");
    EXPECT_EQ(EntryCount(dir.Path()), 3u);

    ReplacingFile none;
    ASSERT_TRUE(none.Open(dir.File("a")));
    // With a limit of 2, only a and a2 are tried; both are taken, so the call fails with EEXIST.
    EXPECT_FALSE(none.CommitFirstFree(candidate, 2));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(EntryCount(dir.Path()), 3u) << "no temporary file remains";
}

TEST(ReplacingFile, OpenFailsInAMissingDirectory) {
    ScopedTempDir dir;
    ReplacingFile file;
    // Open fails when the directory does not exist, and Commit on a file never opened is false
    // too.
    EXPECT_FALSE(file.Open(dir.File("no/such/file")));
    EXPECT_FALSE(file.Commit());
}

}  // namespace
}  // namespace kovax
