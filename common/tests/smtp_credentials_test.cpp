/*
 * Tests the SMTP credentials file. WriteSmtpCredentials stores a user and a password as two
 * newline-ended lines with mode 0600, replacing any earlier file whole. ReadSmtpCredentials
 * returns them only when the file has exactly that shape, and RemoveSmtpCredentials deletes the
 * file. Texts that are empty, too long, or hold CR, LF or NUL are refused before anything is
 * written, and a symbolic link in place of the file reads as no credentials.
 */
#include "common/smtp_credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

TEST(SmtpCredentials, WrittenOwnerOnlyAndReadBack) {
    ScopedTempDir dir;
    ASSERT_TRUE(WriteSmtpCredentials(dir.Path(), {"taro@example.jp", "p a=ss:\tword"}));
    struct stat info {};
    ASSERT_EQ(::stat(dir.File(kSmtpCredentialsName).c_str(), &info), 0);
    // Only the permission bits are compared, so the file-type bits of st_mode do not matter; 0600
    // gives group and others no access.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto read = ReadSmtpCredentials(dir.Path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->user, "taro@example.jp");
    // The space, '=', ':' and tab survive the round trip, so none of them splits a field.
    EXPECT_EQ(read->password, "p a=ss:\tword");

    // A new password replaces the file whole; no temporary file stays.
    ASSERT_TRUE(WriteSmtpCredentials(dir.Path(), {"taro", "new"}));
    EXPECT_EQ(ReadWholeFile(dir.File(kSmtpCredentialsName)), "taro\nnew\n");
    int entries = 0;
    // Counting regular files shows that the replacement left no temporary file beside the
    // credentials.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1);

    EXPECT_TRUE(RemoveSmtpCredentials(dir.Path()));
    EXPECT_FALSE(ReadSmtpCredentials(dir.Path()));
    // Removing a file that is already absent still reports success.
    EXPECT_TRUE(RemoveSmtpCredentials(dir.Path()));
}

TEST(SmtpCredentials, RefusesTextsThatWouldBreakTheFileOrTheDialogue) {
    ScopedTempDir dir;
    // kMaxSmtpCredential bytes is the longest text accepted, for either field; one byte more is
    // refused.
    const std::string longest(kMaxSmtpCredential, 'x');
    // The NUL case is built with an explicit length of 3, which keeps the NUL that a plain literal
    // would cut off.
    for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                  longest + "x"}) {
        EXPECT_FALSE(ValidSmtpCredential(bad));
        EXPECT_FALSE(WriteSmtpCredentials(dir.Path(), {"user", bad}));
        EXPECT_FALSE(WriteSmtpCredentials(dir.Path(), {bad, "password"}));
    }
    // No refused write leaves a readable file behind.
    EXPECT_FALSE(ReadSmtpCredentials(dir.Path()));
    EXPECT_TRUE(WriteSmtpCredentials(dir.Path(), {longest, longest}));
    EXPECT_EQ(ReadSmtpCredentials(dir.Path())->password, longest);
}

TEST(SmtpCredentials, BrokenOrForeignFilesReadAsNone) {
    ScopedTempDir dir;
    const std::string path = dir.File(kSmtpCredentialsName);
    // Each entry breaks the shape: no trailing newline, an empty field, a third line, or one byte
    // more than two longest fields with their two newlines.
    for (const std::string& bytes : std::vector<std::string>{"", "user\n", "user\npassword", "\npassword\n", "user\n\n", "user\npass\nextra\n",
                                    std::string(2 * kMaxSmtpCredential + 3, 'a')}) {
        dir.Write(kSmtpCredentialsName, bytes);
        EXPECT_FALSE(ReadSmtpCredentials(dir.Path())) << bytes;
    }
    // A link to somebody else's file is not followed.
    ScopedTempDir other;
    ASSERT_TRUE(WriteSmtpCredentials(other.Path(), {"other", "secret"}));
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(other.File(kSmtpCredentialsName).c_str(), path.c_str()), 0);
    EXPECT_FALSE(ReadSmtpCredentials(dir.Path()));
    // An empty directory path also reads as no credentials.
    EXPECT_FALSE(ReadSmtpCredentials(""));
}

}  // namespace
}  // namespace kovax
