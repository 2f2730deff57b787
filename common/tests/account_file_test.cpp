/*
 * Checks that the account file password.dat is read and written at fixed byte offsets.
 * RawAccountFile builds the expected bytes without using the code under test: a zero-filled buffer
 * of kAccountFileSize, a little-endian quota at 200, a text field at 254 and numbered records of
 * 276 bytes from 304. Each test writes these bytes into a ScopedTempDir and checks what
 * ReadAccountFile reports, or compares WriteAccountFile's output with them byte for byte.
 */
#include "common/account_file.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

// An account file built byte by byte from the documented layout.
class RawAccountFile {
public:
    // Because the buffer starts as all zeros, a text written with Text ends in a zero byte unless
    // it fills its field, and fields left unset read as empty or zero.
    RawAccountFile() : bytes_(kAccountFileSize, '\0') {}
    void Le32(size_t offset, uint32_t value) {
        // Least significant byte first, so 12 becomes 0C 00 00 00.
        for (int i = 0; i < 4; ++i) bytes_[offset + i] = char(value >> (8 * i));
    }
    // Copies only the characters, with no terminator; the zero fill from the constructor supplies
    // it.
    void Text(size_t offset, std::string_view text) { bytes_.replace(offset, text.size(), text); }
    void Record(int number, uint32_t deleteFlag, std::string_view server, std::string_view user,
                std::string_view password) {
        // Records are numbered from 1, so record 1 starts at 304 and record 3 at 304 + 2 * 276 =
        // 856.
        const size_t base = 304 + 276 * size_t(number - 1);
        // Within a record the flag takes 4 bytes at +0, the server starts at +4, the user at +54
        // and the password at +74, so the server field is 50 bytes and the user field 20.
        Le32(base, deleteFlag);
        Text(base + 4, server);
        Text(base + 54, user);
        Text(base + 74, password);
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

TEST(ReadAccountFile, ReadsQuotaAddressAndAccountsUpToTheFirstGap) {
    ScopedTempDir dir;
    RawAccountFile raw;
    raw.Text(0, std::string(200, 'n'));  // not read by anyone
    raw.Le32(200, 12);
    raw.Text(254, "taro@example.jp");
    raw.Record(1, 1, "pop.example.jp", "taro", "secret");
    raw.Record(2, 0, "pop.example.jp", "", "secret");  // no user name: not in use
    raw.Record(3, 0, "pop3.example.jp", "jiro", "pw");
    dir.Write("password.dat", raw.Bytes());

    const AccountFile account = ReadAccountFile(dir.Path());
    EXPECT_EQ(account.QuotaMegabytes(), 12u);
    // Megabytes are decimal: 12 * 1000 * 1000.
    EXPECT_EQ(account.QuotaBytes(), 12000000u);
    EXPECT_EQ(account.Email(), "taro@example.jp");
    const auto accounts = account.AccountsInUse();
    // Record 2 has no user name, so the list stops there and leaves out record 3 although it is
    // filled; Record(3) still reaches it.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_TRUE(accounts[0].deleteAfterRetrieval);
    EXPECT_EQ(accounts[0].server, "pop.example.jp");
    EXPECT_EQ(accounts[0].user, "taro");
    EXPECT_EQ(accounts[0].password, "secret");
    EXPECT_EQ(account.Record(3).user, "jiro");
    EXPECT_FALSE(account.Record(3).deleteAfterRetrieval);
}

TEST(ReadAccountFile, TextsWithoutTheirZeroStayInsideTheirField) {
    ScopedTempDir dir;
    RawAccountFile raw;
    raw.Text(254, std::string(50, 'e'));  // runs into record 1
    raw.Record(1, 0, std::string(50, 's'), std::string(20, 'u'), std::string(50, 'p'));
    dir.Write("password.dat", raw.Bytes());
    const AccountFile account = ReadAccountFile(dir.Path());
    // A 50-byte field that is full keeps only 49 characters, so the last byte of each field stays
    // free for the terminator and no text runs into the next field.
    EXPECT_EQ(account.Email(), std::string(49, 'e'));
    EXPECT_EQ(account.Record(1).server, std::string(49, 's'));
    EXPECT_EQ(account.Record(1).user, std::string(19, 'u'));
    EXPECT_EQ(account.Record(1).password, std::string(49, 'p'));
}

TEST(ReadAccountFile, MissingOrShortFilesReadAsZero) {
    ScopedTempDir dir;
    const AccountFile missing = ReadAccountFile(dir.Path());
    EXPECT_EQ(missing.QuotaMegabytes(), 0u);
    EXPECT_EQ(missing.Email(), "");
    EXPECT_TRUE(missing.AccountsInUse().empty());
    EXPECT_TRUE(ReadAccountFile("").AccountsInUse().empty());

    RawAccountFile raw;
    raw.Le32(200, 7);
    raw.Record(1, 0, "pop", "u", "p");
    // 320 bytes end 12 bytes into record 1's server field (bytes 308 to 357), so the short server
    // text fits while the user field at 358 lies past the end.
    dir.Write("password.dat", raw.Bytes().substr(0, 320));  // ends inside record 1
    const AccountFile shortFile = ReadAccountFile(dir.Path());
    EXPECT_EQ(shortFile.QuotaMegabytes(), 7u);
    EXPECT_EQ(shortFile.Record(1).server, "pop");
    EXPECT_EQ(shortFile.Record(1).user, "");
    EXPECT_TRUE(shortFile.AccountsInUse().empty());
}

TEST(WriteAccountFile, WritesTheLayoutReadableByItsOwnerOnly) {
    ScopedTempDir dir;
    AccountFile account;
    account.SetQuotaMegabytes(3);
    account.SetEmail("hanako@example.jp");
    // A 30-character user name is cut to 19 characters on writing, the same limit that reading
    // keeps.
    account.SetRecord(2, {true, "pop.example.jp", std::string(30, 'u'), "pw"});
    ASSERT_TRUE(WriteAccountFile(dir.Path(), account));

    RawAccountFile expected;
    expected.Le32(200, 3);
    expected.Text(254, "hanako@example.jp");
    expected.Record(2, 1, "pop.example.jp", std::string(19, 'u'), "pw");
    // Comparing the whole file shows that the writer fills every byte it does not set with zero,
    // the first 200 included.
    EXPECT_EQ(ReadWholeFile(dir.File("password.dat")), expected.Bytes());
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("password.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writing into a directory that does not exist returns false.
    EXPECT_FALSE(WriteAccountFile(dir.File("missing"), account));
}

}  // namespace
}  // namespace kovax
