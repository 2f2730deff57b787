/*
 * Tests the HTML and URL text helpers: FormatWithValue fills only %s up to a limit,
 * UrlAttributeText and HtmlText escape markup and link characters while leaving double-byte
 * characters alone, EscapeAngles touches only angle brackets, and ReplaceAll replaces every
 * occurrence.
 */
#include "platform/html_text.h"

#include <gtest/gtest.h>

namespace kovax {
namespace {

TEST(FormatWithValue, FillsOnlyStringConversionsUpToTheLimit) {
    EXPECT_EQ(FormatWithValue("<h1>%s</h1>", "m.eml", 5), "<h1>m.eml</h1>");
    // With a limit of 5, five %s are filled and the sixth stays as written.
    EXPECT_EQ(FormatWithValue("%s%s%s%s%s%s", "x", 5), "xxxxx%s");
    // Only %s is filled: other conversions stay literal, "%%" becomes "%", and a lone trailing "%"
    // stays.
    EXPECT_EQ(FormatWithValue("%d %n %p %% %", "x", 5), "%d %n %p % %");
    EXPECT_EQ(FormatWithValue("files/%s?v=1", "a.txt", 1), "files/a.txt?v=1");
}

TEST(UrlAndHtmlText, EscapeWhatWouldChangeTheMarkupOrTheLink) {
    EXPECT_EQ(UrlAttributeText("a b\"#%&?.txt"), "a%20b%22%23%25%26%3F.txt");
    // A Message-ID's "+" and "=" in a stored name.
    EXPECT_EQ(UrlAttributeText("CA+x=y@mail.example.htm"), "CA%2Bx%3Dy@mail.example.htm");
    // The second byte of this double-byte character is a backslash, and it still passes through
    // unescaped.
    EXPECT_EQ(UrlAttributeText("\x95\x5c.txt"), "\x95\x5c.txt");
    EXPECT_EQ(HtmlText("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(HtmlText("\x95\x5c\x82\xa0"), "\x95\x5c\x82\xa0");
}

TEST(EscapeAngles, EscapesOnlyTheAngleBrackets) {
    EXPECT_EQ(EscapeAngles("\"Taro\" <taro@example.jp> & co"), "\"Taro\" &lt;taro@example.jp&gt; & co");
    EXPECT_EQ(EscapeAngles("<<>>"), "&lt;&lt;&gt;&gt;");
    EXPECT_EQ(EscapeAngles(""), "");
}

TEST(ReplaceAll, ReplacesEveryOccurrence) {
    std::string text = "<a><<b>";
    ReplaceAll(text, "<", "&lt;");
    ReplaceAll(text, ">", "&gt;");
    EXPECT_EQ(text, "&lt;a&gt;&lt;&lt;b&gt;");
    std::string same = "abc";
    ReplaceAll(same, "x", "y");
    EXPECT_EQ(same, "abc");
    std::string grows = "aa";
    // Replacement resumes after the inserted text, so "a" to "aa" doubles the string once rather
    // than looping.
    ReplaceAll(grows, "a", "aa");  // a replacement holding its pattern still ends
    EXPECT_EQ(grows, "aaaa");
}

}  // namespace
}  // namespace kovax
