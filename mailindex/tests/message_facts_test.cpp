/*
 * Tests the parsing of single header values (dates, message-id lists, header text to UTF-8) and
 * ReadMessageFacts, which turns one stored .eml file into a MessageRow. All date cases describe
 * one instant, so each variant of syntax is checked against the same number. The fixture writes a
 * file into a temporary directory and reads it back under box "in" through a descriptor of that
 * directory. Broken or missing headers must still yield a row; only a missing file yields none.
 */
#include "mailindex/message_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::mailindex {
namespace {

using testing::ScopedTempDir;

// Only zone and syntax vary between cases: 23:05:09 at +0900 is 14:05:09 UTC with zoneMinutes 540,
// and -0500 gives -300. The form without seconds lands 9 seconds earlier, at 1765461900. Two-digit
// years 25 and 98 read as 2025 and 1998. 00:25:33 taken as UTC is 32400 seconds (nine hours) later
// than the same time at +0900. A date before 1970 gives negative seconds.
TEST(ParseMailDate, ReadsTheFormsMailersWrite) {
    struct Case {
        const char* text;
        int64_t utc;
        int32_t zone;
    };
    // 2025-12-11 14:05:09 UTC is 1765461909.
    const Case cases[] = {
        {"Thu, 11 Dec 2025 23:05:09 +0900", 1765461909, 540},
        {"11 Dec 2025 14:05:09 +0000", 1765461909, 0},
        {"Thu, 11 Dec 2025 09:05:09 -0500", 1765461909, -300},
        {"Thu, 11 Dec 2025 09:05:09 EST", 1765461909, -300},
        {"Thu, 11 Dec 2025 14:05:09 GMT", 1765461909, 0},
        {"Thu, 11 Dec 25 23:05:09 +0900", 1765461909, 540},
        {"Thu,11 Dec 2025 14:05 +0000", 1765461900, 0},
        {"Thu, 11 Dec 2025 23:05:09 +0900 (JST)", 1765461909, 540},
        {"Thu (day), 11 (the) Dec 2025\r\n 14:05:09 +0000", 1765461909, 0},
        {"Sat, 07 Feb 98 00:25:33 +0900", 886778733, 540},
        {"Sat, 07 Feb 1998 00:25:33 X", 886811133, 0},  // military zone: unknown, taken as UTC
        {"Mon, 1 Jan 1900 00:00:00 +0000", -2208988800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<MailDate> date = ParseMailDate(c.text);
        ASSERT_TRUE(date);
        EXPECT_EQ(date->utc, c.utc);
        EXPECT_EQ(date->zoneMinutes, c.zone);
    }
    // Each of these must give nullopt rather than a clamped value: empty or wordless input, day
    // 32, an unknown month, a date with no time, hour 25 and minute 61.
    for (const char* bad : {"", "yesterday", "Thu, 32 Dec 2025 10:00:00 +0000", "Thu, 11 Foo 2025 10:00:00 +0000",
                            "Thu, 11 Dec 2025", "Thu, 11 Dec 2025 25:00:00 +0000", "Thu, 11 Dec 2025 10:61 +0000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseMailDate(bad));
    }
}

TEST(MessageIds, TakesBracketedIdsAndSkipsBrokenOnes) {
    // Whitespace, including a folded CRLF followed by a tab, separates the ids, and the angle
    // brackets are stripped.
    EXPECT_EQ(MessageIds("<a@x> <b@y>\r\n\t<c@z>"), (std::vector<std::string>{"a@x", "b@y", "c@z"}));
    // Only a complete bracketed id without spaces survives. Junk text, a parenthesised comment, an
    // id with a space, an empty pair and an unclosed one are all dropped.
    EXPECT_EQ(MessageIds("junk <a@x> (comment) <b c@y> <> <d@z"), (std::vector<std::string>{"a@x"}));
    // An id one byte over kMaxIdBytes is dropped on its own, while the id after it is still taken.
    EXPECT_EQ(MessageIds("<" + std::string(kMaxIdBytes + 1, 'a') + "> <ok@x>"), (std::vector<std::string>{"ok@x"}));
}

TEST(HeaderTextToUtf8, ConvertsShiftJisAndItsReferencesAndFoldsLines) {
    // "日本" in Shift-JIS, an emoji the engine kept as a reference, a yen sign.
    EXPECT_EQ(HeaderTextToUtf8("\x93\xFA\x96\x7B &#x1F600; &#xA5;"), "日本 😀 ¥");
    // A newline with its indentation and a tab each become one space, and the control byte is
    // removed.
    EXPECT_EQ(HeaderTextToUtf8("line one\n  line\ttwo\x01"), "line one line two");
    // References that name a surrogate, a code point above U+10FFFF or no digits at all are left
    // as literal text.
    EXPECT_EQ(HeaderTextToUtf8("&#xD800; &#x110000; &#x;"), "&#xD800; &#x110000; &#x;");
}

class MessageFactsTest : public ::testing::Test {
protected:
    // ReadMessageFacts takes its directory both as an open descriptor and as a path, so the helper
    // opens one and closes it again before returning the row.
    std::optional<MessageRow> Read(const std::string& name, const std::string& bytes) {
        dir_.Write(name, bytes);
        const int fd = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
        std::optional<MessageRow> row = ReadMessageFacts(fd, dir_.Path(), "in", name);
        ::close(fd);
        return row;
    }
    ScopedTempDir dir_;
};

TEST_F(MessageFactsTest, DecodesHeadersAsTheBoxBuildDoesAndCountsAttachments) {
    const std::string message =
        "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQiAbJEJCQE86GyhC?= <taro@example.jp>\r\n"
        "To: Hanako <hanako@example.jp>, jiro@example.jp\r\n"
        "Cc: =?UTF-8?Q?=E4=BD=90=E8=97=A4?= <sato@example.jp>\r\n"
        "Subject: =?UTF-8?B?5Lya6K2w44Gu6K2w5LqL6Yyy?=\r\n"
        " =?UTF-8?B?8J+YgA==?=\r\n"
        "Date: Thu, 11 Dec 2025 23:05:09 +0900\r\n"
        "Message-ID: <m1@example.jp>\r\n"
        "In-Reply-To: <m0@example.jp> (sent earlier)\r\n"
        "References: <r1@example.jp>\r\n <m0@example.jp>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
        "\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
        "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"p.png\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n"
        "--b--\r\n";
    // The page name is the file name with .eml swapped for .htm, and size counts every raw byte.
    // The attachment part and the inline part with a filename both count, giving 2, while the text
    // part does not.
    const std::optional<MessageRow> row = Read("20251211230509_m1@example.jp.eml", message);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->box, "in");
    EXPECT_EQ(row->page, "20251211230509_m1@example.jp.htm");
    EXPECT_EQ(row->fromName, "山田 太郎");
    EXPECT_EQ(row->fromAddress, "taro@example.jp");
    EXPECT_EQ(row->to, "Hanako <hanako@example.jp>, jiro@example.jp");
    EXPECT_EQ(row->cc, "佐藤 <sato@example.jp>");
    EXPECT_EQ(row->subject, "会議の議事録😀");
    EXPECT_EQ(row->date, 1765461909);
    EXPECT_EQ(row->zoneMinutes, 540);
    EXPECT_EQ(row->messageId, "m1@example.jp");
    // In-Reply-To loses its brackets and trailing comment. References keeps its brackets, but its
    // folded lines are joined by one space.
    EXPECT_EQ(row->inReplyTo, "m0@example.jp");
    EXPECT_EQ(row->references, "<r1@example.jp> <m0@example.jp>");
    EXPECT_EQ(row->size, static_cast<int64_t>(message.size()));
    EXPECT_EQ(row->attachments, 2);
}

TEST_F(MessageFactsTest, BrokenAndMissingHeadersGiveDefinedRows) {
    std::string refs = "References:";
    for (int i = 0; i < 50; ++i) refs += " <r" + std::to_string(i) + "@x>";
    const std::optional<MessageRow> row =
        Read("a.eml", "From: plain@example.com\r\nDate: someday\r\n" + refs + "\r\nMessage-ID: bare-id\r\n\r\nx\r\n");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->fromName, "");
    EXPECT_EQ(row->fromAddress, "plain@example.com");
    EXPECT_EQ(row->subject, "");
    // A Message-ID without brackets is kept as it stands, not rejected.
    EXPECT_EQ(row->messageId, "bare-id");
    EXPECT_GT(row->date, 0);  // the file's time
    EXPECT_EQ(row->attachments, 0);
    // The nearest ancestors are kept.
    EXPECT_EQ(MessageIds(row->references).size(), kMaxReferences);
    // r49@x was written last, so the kept tail of the list ends with it.
    EXPECT_EQ(MessageIds(row->references).back(), "r49@x");

    // An empty file still gives a row; only a file that cannot be found gives nullopt.
    EXPECT_TRUE(Read("empty.eml", ""));
    const int fd = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(ReadMessageFacts(fd, dir_.Path(), "in", "not-there.eml"));
    ::close(fd);
}

}  // namespace
}  // namespace kovax::mailindex
