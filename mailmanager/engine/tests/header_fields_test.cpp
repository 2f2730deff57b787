#include "mailmanager/engine/header_fields.h"

#include <gtest/gtest.h>

#include "platform/line_reader.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

TEST(HeaderValue, FindsTheFirstFieldOfThatName) {
    const std::string block =
        "Received: from a\n"
        "Resent-From: resent@example.jp\n"
        "subject: Hello\n"
        "FROM: Taro <taro.y>\n"
        "CC:\n"
        "X-Empty: \n"
        "To: a@example.jp,\n"
        "\tb@example.jp\n"
        "Subject: second\n"
        "Message-ID:   <12345.abc>\n"
        "Content-Type:text/html\n"
        "Content-Transfer-Encoding:  base64\n";
    struct Case {
        const char* name;
        bool trim;
        std::string value;
    } cases[] = {
        {"Subject:", true, "Hello"},          // any case, first occurrence
        {"From:", true, "Taro <taro.y>"},     // Resent-From: is not From:
        {"Resent-From:", true, "resent@example.jp"},
        {"CC:", true, ""},                    // empty; the next line is not its value
        {"X-Empty:", true, ""},
        {"X-Empty:", false, " "},
        {"To:", true, "a@example.jp,\n\tb@example.jp"},  // folding kept
        {"Message-ID:", true, "<12345.abc>"},
        {"Message-ID:", false, "   <12345.abc>"},
        {"Received:", true, "from a"},        // the very first line
        {"Content-Type: ", false, ""},        // written without the blank
        {"Content-Transfer-Encoding: ", false, " base64"},
        {"Reply-To:", true, ""},              // absent
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeaderValue(block, c.name, c.trim), c.value) << c.name << " trim=" << c.trim;
    }
}

TEST(HeaderValue, FoldedValueRunsToTheBlockEnd) {
    EXPECT_EQ(HeaderValue("Subject: a\n  b\n", "Subject:", true), "a\n  b");
    EXPECT_EQ(HeaderValue("Subject:\n  b\n", "Subject:", true), "b");
    // A block given without its final line feed keeps its last character.
    EXPECT_EQ(HeaderValue("Subject: Hi", "Subject:", true), "Hi");
    EXPECT_EQ(HeaderValue("", "Subject:", true), "");
}

TEST(SplitAddress, Forms) {
    struct Case {
        std::string value, name, address;
    } cases[] = {
        {"Taro Yamada <taro.y>", "Taro Yamada", "taro.y"},
        {"\"Taro Yamada\" <taro.y>", "Taro Yamada", "taro.y"},
        {"taro@example.jp", "", "taro@example.jp"},
        {"<taro@example.jp>", "", "taro@example.jp"},
        {"a@example.jp, b@example.jp", "a@example.jp, b@example.jp", "a@example.jp, b@example.jp"},
        {"Taro <taro.y> ", "Taro", "taro.y"},
        {"Taro <taro.y", "Taro", "<taro.y"},
        {"\" <x>", "\"", "x"},  // a lone quote is not a quoted name
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const AddressParts parts = SplitAddress(c.value);
        EXPECT_EQ(parts.name, c.name) << c.value;
        EXPECT_EQ(parts.address, c.address) << c.value;
    }
}

TEST(ParseHeaderFields, FillsEveryFieldAndDisplayForm) {
    const std::string block =
        "From: \"Taro\" <taro@example.jp>\n"
        "To: Hanako <hanako@example.jp>\n"
        "CC: a@example.jp, b@example.jp\n"
        "Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= & more\n"
        "Date: Mon, 14 Dec 2026 10:00:00 +0900\n"
        "Reply-To: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= <r@example.jp>\n"
        "Message-ID: <12345.abc>\n"
        "MIME-Version: 1.0\n";
    const HeaderFields f = ParseHeaderFields(block);
    EXPECT_EQ(f.fromName, "Taro");
    EXPECT_EQ(f.fromAddress, "taro@example.jp");
    EXPECT_EQ(f.fromDisplay, "\"Taro\" &lt;taro@example.jp&gt;");
    EXPECT_EQ(f.toName, "Hanako");
    EXPECT_EQ(f.toAddress, "hanako@example.jp");
    EXPECT_EQ(f.toDisplay, "Hanako &lt;hanako@example.jp&gt;");
    EXPECT_EQ(f.cc, "a@example.jp, b@example.jp");
    EXPECT_EQ(f.ccDisplay, f.cc);
    EXPECT_EQ(f.subject, "\x93\xfa\x96\x7b\x8c\xea & more");  // decoded to Shift-JIS, "&" kept
    EXPECT_EQ(f.date, "Mon, 14 Dec 2026 10:00:00 +0900");
    EXPECT_EQ(f.replyTo, "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= <r@example.jp>");  // not decoded
    EXPECT_EQ(f.messageId, "12345.abc");
    EXPECT_EQ(f.mimeVersion, "1.0");
}

TEST(ParseHeaderFields, MessageIdLosesOnlyAnEnclosingPair) {
    struct Case {
        std::string id, stored;
    } cases[] = {{"<12345.abc>", "12345.abc"}, {"12345.abc", "12345.abc"}, {"<12345.abc", "<12345.abc"},
                 {"<>", ""}, {"<<a>>", "<a>"}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseHeaderFields("Message-ID: " + c.id + "\n").messageId, c.stored) << c.id;
}

TEST(ReadHeaderBlock, StopsAfterTheEmptyLine) {
    testing::ScopedTempDir dir;
    LineReader reader;
    ASSERT_TRUE(reader.Open(dir.Write("m", "A: 1\r\nB: 2\n\r\nbody\r\n")));
    std::string block;
    EXPECT_EQ(ReadHeaderBlock(reader, block), 6 + 5 + 2);
    EXPECT_EQ(block, "A: 1\nB: 2\n");
    std::string line;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "body");

    // No empty line: the whole file is the header block.
    ASSERT_TRUE(reader.Open(dir.Write("n", "A: 1\r\nB: 2")));
    block.clear();
    EXPECT_EQ(ReadHeaderBlock(reader, block), 10);
    EXPECT_EQ(block, "A: 1\nB: 2\n");
}

}  // namespace
}  // namespace kovax::engine
