/*
 * Tests the holding area for sent copies. KeepPendingSentCopy stores a message file in a dot-named
 * directory under the user directory and returns the stored path. HasPendingSentCopies reports
 * whether any copy waits. FilePendingSentCopies moves the waiting copies into the user's out box
 * and reports how many were filed, how many were left, and any error. Each test works in a fresh
 * temporary root whose user/out directory SetUp creates.
 */
#include "common/pending_sent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

// Returns the sorted file names in `dir`, or an empty list when `dir` is not a directory, so a
// removed box reads as empty.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class PendingSent : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root_.File("user/out")); }
    std::string User() const { return root_.File("user"); }
    // Writes a minimal message under the temporary root with the given Message-ID and returns its
    // path. Its fixed Date header becomes the digit prefix of the filed names below.
    std::string Message(const std::string& name, const std::string& id) {
        return root_.Write(name, "Date: Mon, 14 Dec 2026 10:00:00 +0900\r\nMessage-ID: <" + id +
                                     ">\r\nSubject: s\r\n\r\nbody\r\n");
    }
    ScopedTempDir root_;
};

TEST_F(PendingSent, KeptCopiesWaitUntilFiledThenGoIntoTheOutBox) {
    EXPECT_FALSE(HasPendingSentCopies(User()));
    EXPECT_EQ(FilePendingSentCopies(User()).filed, 0u);  // nothing waits: nothing to do

    std::string error;
    // Both copies are kept before any filing, and their distinct paths show that two keeps never
    // share a name.
    const std::string first = KeepPendingSentCopy(User(), Message("m1", "one@kovax.test"), error);
    const std::string second = KeepPendingSentCopy(User(), Message("m2", "two@kovax.test"), error);
    ASSERT_FALSE(first.empty()) << error;
    ASSERT_FALSE(second.empty()) << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(std::filesystem::path(first).parent_path(), PendingSentDirectory(User()));
    EXPECT_TRUE(HasPendingSentCopies(User()));
    // Kept where nothing counts it and no mail-written name reaches it.
    EXPECT_EQ(std::filesystem::path(PendingSentDirectory(User())).filename().string()[0], '.');
    // Keeping alone puts nothing in the box; copies reach it only through FilePendingSentCopies.
    EXPECT_TRUE(Names(User() + "/out").empty());

    const PendingFiling filing = FilePendingSentCopies(User());
    EXPECT_EQ(filing.filed, 2u);
    EXPECT_EQ(filing.left, 0u);
    EXPECT_EQ(filing.error, "");
    // Each filed name is the message's Date as digits, an underscore, the Message-ID without angle
    // brackets, and an .eml suffix.
    EXPECT_EQ(Names(User() + "/out"), (std::vector<std::string>{"20261214100000_one@kovax.test.eml",
                                                                 "20261214100000_two@kovax.test.eml"}));
    EXPECT_FALSE(HasPendingSentCopies(User()));
    // A second filing finds nothing, so filing moves the copies rather than duplicating them.
    EXPECT_EQ(FilePendingSentCopies(User()).filed, 0u);
}

TEST_F(PendingSent, HalfWrittenAndHalfMovedCopiesAreNotFiledTwice) {
    std::string error;
    const std::string kept = KeepPendingSentCopy(User(), Message("m1", "one@kovax.test"), error);
    ASSERT_FALSE(kept.empty()) << error;
    // A crash after the link into the box, before the waiting name went.
    ASSERT_EQ(::link(kept.c_str(), (User() + "/out/20261214100000_one@kovax.test.eml").c_str()), 0);
    // A keeper killed before its rename.
    root_.Write("user/.sent-pending/.part_abcdef", "half");

    const PendingFiling filing = FilePendingSentCopies(User());
    EXPECT_EQ(filing.filed, 0u);
    EXPECT_EQ(Names(User() + "/out"), std::vector<std::string>{"20261214100000_one@kovax.test.eml"});
    EXPECT_EQ(Names(PendingSentDirectory(User())), std::vector<std::string>{".part_abcdef"});
}

// With the out box gone, the copy cannot be filed, so it stays waiting, is counted in `left`, and
// an error is reported. Keeping from a missing source returns an empty path and names that path in
// `error`.
TEST_F(PendingSent, CopyThatCannotBeFiledStaysWaiting) {
    std::string error;
    ASSERT_FALSE(KeepPendingSentCopy(User(), Message("m1", "one@kovax.test"), error).empty()) << error;
    std::filesystem::remove(User() + "/out");
    const PendingFiling filing = FilePendingSentCopies(User());
    EXPECT_EQ(filing.filed, 0u);
    EXPECT_EQ(filing.left, 1u);
    EXPECT_NE(filing.error, "");
    EXPECT_TRUE(HasPendingSentCopies(User()));

    EXPECT_TRUE(KeepPendingSentCopy(User(), root_.File("missing"), error).empty());
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace kovax
