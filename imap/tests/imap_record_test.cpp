/*
 * Checks ImapRecord, the per-account record of a mailbox's UIDVALIDITY, next UID and stored
 * messages by UID. SetUp saves one record, and each test reads it back through a fresh ImapRecord,
 * for the same account, another account, or after damaging the file. A record that fails any check
 * must load as empty, as if nothing had been fetched, with a note that messages will be fetched
 * again.
 */
#include "imap/imap_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::imap {
namespace {

namespace fs = std::filesystem;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

class ImapRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        box = dir.Path() + "/in";
        fs::create_directories(box);
        // The host is given in mixed case; one message is stored with an empty Message-ID, which
        // must survive the round trip.
        ImapRecord record(box, "Mail.Example.JP", "taro");
        record.Reset(77);
        record.SetNext(12);
        record.Add(9, {1234, "<a@b>"});
        record.Add(11, {5, ""});
        ASSERT_TRUE(record.Save(failures));
        path = record.Path();
    }

    ScopedTempDir dir;
    std::string box, path;
    FailureRecord failures;
};

TEST_F(ImapRecordTest, SavedRecordReadsBackForTheSameAccountOnly) {
    // The host is compared without regard to case.
    ImapRecord same(box, "mail.example.jp", "taro");
    ASSERT_TRUE(same.Load(failures));
    EXPECT_TRUE(same.HasValidity());
    EXPECT_EQ(same.Validity(), 77u);
    EXPECT_EQ(same.Next(), 12u);
    ASSERT_EQ(same.StoredMessages().size(), 2u);
    EXPECT_EQ(same.StoredMessages().at(9).size, 1234u);
    EXPECT_EQ(same.StoredMessages().at(9).messageId, "<a@b>");
    EXPECT_EQ(same.StoredMessages().at(11).messageId, "");
    EXPECT_EQ(failures.Text(), "");
    // It lives beside the POP3 records, out of the box.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.Path()) / ".fennick");
    // Another user on the same host finds no record, so its fetch starts from nothing.
    ImapRecord other(box, "mail.example.jp", "jiro");
    ASSERT_TRUE(other.Load(failures));
    EXPECT_FALSE(other.HasValidity());
    EXPECT_TRUE(other.StoredMessages().empty());
}

TEST_F(ImapRecordTest, RecordThatDoesNotVerifyCountsAsNone) {
    const std::string good = ReadWholeFile(path);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"cut short", [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); }},
        {"one byte changed",
         [&] {
             std::string bad = good;
             bad[bad.find("1234")] = '9';
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
         }},
        {"another account's record under this name",
         [&] {
             std::string bad = good;
             // Overwrites the first character of the account field with "0", keeping the file's
             // length.
             bad.replace(bad.find("account "), 9, "account 0");
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
         }},
        {"a symbolic link",
         [&] {
             fs::remove(path);
             fs::create_symlink("/etc/hostname", path);
         }},
        {"readable by others", [&] { ::chmod(path.c_str(), 0644); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good file with mode 0600, so its own damage is the only fault.
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << good;
        ::chmod(path.c_str(), 0600);
        c.damage();
        FailureRecord noted;
        ImapRecord record(box, "mail.example.jp", "taro");
        // Load still returns true; the damaged record reads as none, with Next back at 1.
        EXPECT_TRUE(record.Load(noted));
        EXPECT_FALSE(record.HasValidity());
        EXPECT_EQ(record.Next(), 1u);
        EXPECT_TRUE(record.StoredMessages().empty());
        EXPECT_NE(noted.Text().find("fetched again"), std::string::npos) << noted.Text();
    }
}

}  // namespace
}  // namespace kovax::imap
