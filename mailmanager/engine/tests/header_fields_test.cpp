/*
 * Tests the reading of a message's header block, whose lines end in bare line feeds. It covers
 * finding one field's value, splitting a display name from an address, and decoding encoded words
 * and raw bytes into Shift-JIS. It also covers escaping display forms for a page and reading the
 * block off a LineReader up to its empty line. Exact strings make every trimming, folding and
 * escaping rule visible.
 */
#include "mailmanager/engine/header_fields.h"

#include <gtest/gtest.h>

#include "platform/line_reader.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

TEST(HeaderValue, FindsTheFirstFieldOfThatName) {
    // The block puts a lower-case "subject:" before "Subject: second" and "Resent-From:" before
    // "FROM:". It also holds an empty CC followed by another field, and a folded To. Each lookup
    // must match whole names in any case and stop at the first hit.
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
    // A name is matched with whatever it holds after its colon, so "Content-Type: " misses
    // "Content-Type:text/html". trim drops the blanks before the value; without it they stay.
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
    // Continuation lines stay with their line feeds and leading blanks; only the block's last line
    // feed goes.
    EXPECT_EQ(HeaderValue("Subject: a\n  b\n", "Subject:", true), "a\n  b");
    // An empty first line gives no value of its own: the continuation becomes the value, trimmed
    // to "b".
    EXPECT_EQ(HeaderValue("Subject:\n  b\n", "Subject:", true), "b");
    // A block given without its final line feed keeps its last character.
    EXPECT_EQ(HeaderValue("Subject: Hi", "Subject:", true), "Hi");
    EXPECT_EQ(HeaderValue("", "Subject:", true), "");
}

TEST(SplitAddress, Forms) {
    // An address in angle brackets splits at them, and a quoted name loses its quotes. Without
    // brackets, a lone address leaves the name empty, while a list fills both fields with the
    // whole value. An unclosed '<' stays in the address.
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
    // Display forms escape '<' and '>' but leave the quotes, and a CC of bare addresses displays
    // unchanged.
    EXPECT_EQ(f.fromDisplay, "\"Taro\" &lt;taro@example.jp&gt;");
    EXPECT_EQ(f.toName, "Hanako");
    EXPECT_EQ(f.toAddress, "hanako@example.jp");
    EXPECT_EQ(f.toDisplay, "Hanako &lt;hanako@example.jp&gt;");
    EXPECT_EQ(f.cc, "a@example.jp, b@example.jp");
    EXPECT_EQ(f.ccDisplay, f.cc);
    EXPECT_EQ(f.subject, "\x93\xfa\x96\x7b\x8c\xea & more");  // decoded to Shift-JIS, "&" kept
    EXPECT_EQ(f.date, "Mon, 14 Dec 2026 10:00:00 +0900");
    EXPECT_EQ(f.replyTo, "\x93\xfa\x96\x7b\x8c\xea <r@example.jp>");  // decoded like From
    EXPECT_EQ(f.replyToDisplay, "\x93\xfa\x96\x7b\x8c\xea &lt;r@example.jp&gt;");
    EXPECT_EQ(f.messageId, "12345.abc");
    EXPECT_EQ(f.mimeVersion, "1.0");
}

// Header values as today's mailers send them, and as broken ones do.
TEST(DecodeHeaderText, EveryCharsetAndRawBytes) {
    // page is the result with Missing::kReference, where a character Shift-JIS lacks becomes a hex
    // reference. text is the result with Missing::kQuestionMark, where it becomes '?'.
    struct Case {
        const char* what;
        std::string in, page, text;
    };
    const Case cases[] = {
        {"UTF-8 word with an emoji", "=?UTF-8?B?5Lu25ZCN8J+YgA==?=", "\x8c\x8f\x96\xbc&#x1F600;",
         "\x8c\x8f\x96\xbc?"},
        {"Shift_JIS word", "=?Shift_JIS?B?ir8=?=", "\x8a\xbf", "\x8a\xbf"},
        {"cp932 word", "=?cp932?B?ir8=?=", "\x8a\xbf", "\x8a\xbf"},
        {"EUC-JP word", "=?euc-jp?B?tME=?= x", "\x8a\xbf x", "\x8a\xbf x"},
        {"Latin-1 Q word", "=?iso-8859-1?Q?caf=E9?=", "caf&#xE9;", "caf?"},
        {"raw UTF-8", "\xe6\xbc\xa2 <a@example.jp>", "\x8a\xbf <a@example.jp>", "\x8a\xbf <a@example.jp>"},
        {"raw Shift-JIS", "\x8a\xbf", "\x8a\xbf", "\x8a\xbf"},
        {"raw JIS", "\x1b$B4A\x1b(B", "\x8a\xbf", "\x8a\xbf"},
        {"raw UTF-8 beside a word", "\xe6\xbc\xa2 =?UTF-8?B?5Lu25ZCN?=", "\x8a\xbf \x8c\x8f\x96\xbc",
         "\x8a\xbf \x8c\x8f\x96\xbc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = DecodeHeaderText(c.in, Missing::kReference);
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(DecodeHeaderText(c.in, Missing::kQuestionMark), c.text);
        // Turning the page form's references into question marks must give the text form, so the
        // two modes agree.
        EXPECT_EQ(ReferencesAsQuestionMarks(page), c.text);
    }
}

TEST(DecodeHeaderText, ReferencesSurviveTheSummaryEscaping) {
    // Well-formed hex references pass through while '<', '>', '&' and '"' are escaped. "&#x;" and
    // "&#xZZ;" are no references, so their '&' becomes "&amp;".
    EXPECT_EQ(HtmlTextKeepingReferences("a&#x1F600;<b> & \"&#x;&#xZZ;"),
              "a&#x1F600;&lt;b&gt; &amp; &quot;&amp;#x;&amp;#xZZ;");
    // Only a complete reference, with digits and a semicolon, is replaced; "&#x41" lacks the
    // semicolon and stays.
    EXPECT_EQ(ReferencesAsQuestionMarks("&#x1F600;&#x;&#x41"), "?&#x;&#x41");
    // A reference to a character Shift-JIS has comes back as its two bytes, not '?'.
    EXPECT_EQ(ReferencesAsQuestionMarks("&#xA5;1,280 &#x203E;"), "\x81\x8F" "1,280 \x81\x50");
}

TEST(ParseHeaderFields, MessageIdLosesOnlyAnEnclosingPair) {
    // Only one enclosing pair of angle brackets is stripped: a lone '<' stays, "<>" leaves nothing
    // and "<<a>>" keeps the inner pair.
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
    // The count is the bytes read including the empty line: 6 for "A: 1\r\n", 5 for "B: 2\n" and 2
    // for "\r\n". The block keeps bare line feeds, and the reader is left at the body.
    EXPECT_EQ(ReadHeaderBlock(reader, block), 6 + 5 + 2);
    EXPECT_EQ(block, "A: 1\nB: 2\n");
    std::string line;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "body");

    // No empty line: the whole file is the header block.
    ASSERT_TRUE(reader.Open(dir.Write("n", "A: 1\r\nB: 2")));
    block.clear();
    // Without an empty line, 6 plus the 4 bytes of the unterminated last line give 10, and the
    // block still ends that line with a line feed.
    EXPECT_EQ(ReadHeaderBlock(reader, block), 10);
    EXPECT_EQ(block, "A: 1\nB: 2\n");
}

}  // namespace
}  // namespace kovax::engine
