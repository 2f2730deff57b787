/*
 * Tests the summary-page helpers by exact string comparison. PageFileName maps a message file name
 * to its page name. SummaryRow turns header fields, a page name and a link format into one HTML
 * table row. SummaryEntry puts a lower-cased, escaped key in an HTML comment before a row.
 * WriteSummary writes the whole page through a TextWriter. Any change to markup, escaping or line
 * ends in those helpers fails here.
 */
#include "mailmanager/mailbox/summary_page.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"
#include "platform/text_writer.h"

namespace kovax::mailbox {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

// Builds the header fields the row tests use; only these four members are set and the rest keep
// their defaults.
engine::HeaderFields Fields(std::string fromName, std::string fromAddress, std::string date, std::string subject) {
    engine::HeaderFields f;
    f.fromName = std::move(fromName);
    f.fromAddress = std::move(fromAddress);
    f.date = std::move(date);
    f.subject = std::move(subject);
    return f;
}

// Only the text after the last "." is replaced, so the dot in "example.com" stays and ".eml"
// becomes ".htm"; a name with no dot gets ".htm" appended.
TEST(PageFileName, ReplacesTheLastExtensionAndNeverTakesTheMessageName) {
    EXPECT_EQ(PageFileName("19980207002533_abc@example.com.eml"), "19980207002533_abc@example.com.htm");
    EXPECT_EQ(PageFileName("noext"), "noext.htm");
}

// One row case; the expected row is compared byte for byte, including its trailing LF.
struct RowCase {
    engine::HeaderFields fields;
    const char* page;
    const char* linkFormat;
    const char* row;
};

class SummaryRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(SummaryRowTest, Row) {
    const RowCase& c = GetParam();
    EXPECT_EQ(SummaryRow(c.fields, c.page, c.linkFormat), c.row);
}

// In the last case the page name is percent-encoded before it replaces "%s": "+" becomes %2B, "&"
// becomes %26 and '"' becomes %22. The format's own "%%" comes out as one "%".
INSTANTIATE_TEST_SUITE_P(
    Rows, SummaryRowTest,
    ::testing::Values(
        // The date ends before its last ":"; the name is shown when there is one.
        RowCase{Fields("Taro", "taro@example.jp", "Sat, 07 Feb 1998 00:25:33 +0900", "Hello"), "k_a.htm", "%s",
                "<tr><td width=25%>Taro</td><td width=25%>Sat, 07 Feb 1998 00:25</td>"
                "<td><a href=\"k_a.htm\" target=\"message\">Hello</a></td></tr>\n"},
        // No display name: the address; a date without ":" shows nothing.
        RowCase{Fields("", "taro@example.jp", "7 Feb 1998", "Hi"), "k_b.htm", "%s",
                "<tr><td width=25%>taro@example.jp</td><td width=25%></td>"
                "<td><a href=\"k_b.htm\" target=\"message\">Hi</a></td></tr>\n"},
        // Markup in the fields is text; folded lines become one.
        RowCase{Fields("A \"B\" & <C>", "", "", "x < y\n and\n z > \"w\""), "k.htm", "%s",
                "<tr><td width=25%>A &quot;B&quot; &amp; &lt;C&gt;</td><td width=25%></td>"
                "<td><a href=\"k.htm\" target=\"message\">x &lt; y  and  z &gt; &quot;w&quot;</a></td></tr>\n"},
        // The installation's format holds "%%"; the page name cannot leave the
        // attribute or add query parameters.
        RowCase{Fields("a", "", "", "s"), "k_CA+x&y\"z.htm", "/q?F=%s&P=100%%",
                "<tr><td width=25%>a</td><td width=25%></td>"
                "<td><a href=\"/q?F=k_CA%2Bx%26y%22z.htm&P=100%\" target=\"message\">s</a></td></tr>\n"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return "Case" + std::to_string(info.index); });

// The key keeps a space before "-->", and "+" in a key stays as it is, unlike in a link.
TEST(SummaryEntry, KeyIsLowerCasedAndEscaped) {
    EXPECT_EQ(SummaryEntry("Re: <A&B>", "row\n"), "<!--re: &lt;a&amp;b&gt; -->row\n");
    EXPECT_EQ(SummaryEntry("1998+++07", "r\n"), "<!--1998+++07 -->r\n");
}

TEST(WriteSummary, EmptySummaryIsTheFixedPageAndTheSortColumnIsUnderlined) {
    ScopedTempDir dir;
    // Each call opens the same file again, so it returns only the bytes of the page just written.
    const auto write = [&](SummaryColumn column, const std::vector<std::string>& entries, bool reversed) {
        TextWriter writer;
        EXPECT_TRUE(writer.Open(dir.File("summary.htm")));
        WriteSummary(writer, column, entries, reversed);
        EXPECT_TRUE(writer.Close());
        return ReadWholeFile(dir.File("summary.htm"));
    };
    const std::string empty = write(SummaryColumn::kDate, {}, false);
    EXPECT_EQ(empty,
              "<html><body bgcolor=\"#FFFFFF\">\r\n<table border=0>\r\n"
              "<tr><td width=25%><h3>From</h3></td><td width=25%><h3><u>Date</u></h3></td>"
              "<td><h3>Subject</h3></td></tr>\r\n</table>\r\n</body></html>");
    // Pins the exact length of the fixed page with CRLF line ends, so a one-byte change to its
    // framing fails.
    EXPECT_EQ(empty.size(), 181u);

    // With `reversed` true the entries come out in the opposite order of the vector, and each
    // entry's LF is written as CRLF.
    const std::string bySubject = write(SummaryColumn::kSubject, {"<!--a -->1\n", "<!--b -->2\n"}, true);
    EXPECT_NE(bySubject.find("<h3>Date</h3></td><td><h3><u>Subject</u></h3>"), std::string::npos);
    EXPECT_NE(bySubject.find("<!--b -->2\r\n<!--a -->1\r\n</table>"), std::string::npos);
}

}  // namespace
}  // namespace kovax::mailbox
