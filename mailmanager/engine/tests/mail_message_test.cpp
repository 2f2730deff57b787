/*
 * These tests cover MailMessage, which reads a message's header fields as soon as it is
 * constructed and builds its part tree only when ParseBody is called. Until ParseBody runs,
 * RootPart is null and the leaf walk is empty. A message can also start partway into a file: the
 * constructor takes an already open LineReader and a byte offset. ParseBody must then be given
 * that same offset. Files that cannot be read raise EngineError from the constructor.
 */
#include "mailmanager/engine/mail_message.h"

#include <gtest/gtest.h>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/tests/mime_test_support.h"
#include "platform/line_reader.h"

namespace kovax::engine {
namespace {

using kovax::testing::ScopedTempDir;

TEST(MailMessage, ReadsTheHeaderFieldsOfAFile) {
    ScopedTempDir dir;
    // Each fixture is read once as stored with CR LF and once as a copy with LF line ends, so
    // header parsing must not depend on the line end.
    for (bool lf : {false, true}) {
        MailMessage message(testing::FixtureWithLineEnds("nested.eml", lf, dir));
        const HeaderFields& f = message.Fields();
        EXPECT_EQ(f.fromName, "Taro Yamada");
        EXPECT_EQ(f.fromAddress, "taro@example.jp");
        EXPECT_EQ(f.toAddress, "hanako@example.jp");
        EXPECT_EQ(f.subject, "Nested parts");
        EXPECT_EQ(f.messageId, "nested.1@example.jp");
        EXPECT_EQ(f.date, "Mon, 14 Dec 2026 10:00:00 +0900");
        EXPECT_EQ(message.HeaderOffset(), 0);
        EXPECT_EQ(message.RootPart(), nullptr);  // no tree until ParseBody
        // Two separate Leaves calls are compared only to show the walk yields nothing before
        // ParseBody has built a tree.
        EXPECT_EQ(message.Leaves(true, 3).begin(), message.Leaves(true, 3).end());
    }
}

TEST(MailMessage, ReadsANestedMessageAtItsOffset) {
    ScopedTempDir dir;
    const std::string outer =
        "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\n";
    const std::string inner =
        "Subject: inner\r\nFrom: Hanako <h@example.jp>\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
        "--q\r\n\r\none\r\n--q\r\n\r\ntwo\r\n--q--\r\n";
    const std::string path = dir.Write("outer.eml", outer + inner);

    LineReader file;
    ASSERT_TRUE(file.Open(path));
    // The outer header's size is the offset at which the inner message's header begins, so the
    // fields come from the inner header and not the outer one.
    MailMessage nested(PathName(path), file, int64_t(outer.size()));
    EXPECT_EQ(nested.Fields().subject, "inner");
    EXPECT_EQ(nested.Fields().fromName, "Hanako");
    EXPECT_EQ(nested.HeaderOffset(), int64_t(outer.size()));
    EXPECT_EQ(nested.FilePath().Text(), path);

    // ParseBody starts from the same offset as the header, and -1 is passed as the end, as every
    // caller here does.
    nested.ParseBody(int64_t(outer.size()), -1);
    EXPECT_EQ(testing::DescribeTree(nested),
              (std::vector<std::string>{"1. multipart/mixed", "1.1. text/plain", "1.2. text/plain"}));
    // The root's second child is the segment between the second "--q" and "--q--", whose body is
    // "two".
    EXPECT_EQ(testing::BodyText(*nested.RootPart()->FirstChild()->NextSibling()), "two");
}

TEST(MailMessage, FileWithoutEmptyLineIsAllHeader) {
    ScopedTempDir dir;
    // The last field has no line end, yet it is still read as a complete field.
    MailMessage message(dir.Write("h.eml", "Subject: only\r\nFrom: a@example.jp"));
    EXPECT_EQ(message.Fields().subject, "only");
    EXPECT_EQ(message.Fields().fromAddress, "a@example.jp");
    message.ParseBody(0, -1);
    // With no empty line there is no body, so the root's body is empty.
    EXPECT_EQ(testing::BodyText(*message.RootPart()), "");
}

TEST(MailMessage, UnreadableFileRaisesTheEngineError) {
    ScopedTempDir dir;
    EXPECT_THROW(MailMessage(dir.File("missing.eml")), EngineError);
    // A directory opens but cannot be read as a file.
    EXPECT_THROW(MailMessage(dir.Path()), EngineError);
}

}  // namespace
}  // namespace kovax::engine
