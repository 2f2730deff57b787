/*
 * Tests the text/enriched to HTML conversion: known commands become HTML tags and others pass
 * through, param content is treated as text, and newlines, nofill and cut-off commands follow the
 * rules shown in the cases.
 */
#include "mailmanager/engine/enriched.h"

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

TEST(EnrichedToHtml, Conversions) {
    struct Case {
        std::string text, html;
    } cases[] = {
        {"<bold>b</bold><italic>i</italic><fixed>f</fixed>", "<b>b</b><i>i</i><tt>f</tt>"},
        {"<center>c</center><excerpt>e</excerpt>", "<center>c</center><blockquote>e</blockquote>"},
        {"<BOLD>x</Bold>", "<b>x</b>"},
        {"<underline>u</underline>", "<underline>u</underline>"},  // unknown commands pass through
        {"<color><param>red</param>text</color>", "<font color><param red>text</font>"},
        {"<param>a<bold>b</param>", "<param a&lt;bold&gt;b>"},     // commands inside param are text
        {"<param><param>x</param></param>", "<param &lt;param&gt;x>>"},
        {"a<<b", "a&lt;b"},
        {"a&b > c", "a&amp;b &gt; c"},
        {"one\ntwo", "one\ntwo"},
        {"one\n\n\ntwo", "one<br><br>\ntwo"},
        {"end\n", "end"},
        {"end\n\n", "end<br>\n"},
        {"<nofill>a\n\nb\n</nofill>c\n\nd", "<pre>a\n\nb\n</pre>c<br>\nd"},
        {"<nofill>last\n", "<pre>last\n"},
        {"</nofill>a\n\nb", "</pre>a<br>\nb"},  // depth below zero still counts as fill
        {"<param>p\n\nq</param>", "<param p\n\nq>"},
        {"before<bold", "before"},
        {"before<bo\xffld>after", "before"},
        {"\x93\xfa\x96\x7b<bold>\x8c\xea</bold>", "\x93\xfa\x96\x7b<b>\x8c\xea</b>"},
        {"", ""},
    };
    // In fill mode, n newlines give n-1 "<br>" and one newline, and a last lone newline is
    // dropped; an unclosed command, or one broken by a non-ASCII byte as in the cases, ends the
    // output.
    for (const auto& c : cases) EXPECT_EQ(EnrichedToHtml(c.text), c.html) << c.text;
}

TEST(EnrichedToHtml, LongCommandsAreCutTo61Bytes) {
    const std::string seventy(70, 'W');
    // The 70-letter command comes out lower-cased and cut to 61 letters.
    EXPECT_EQ(EnrichedToHtml("<" + seventy + ">x"), "<" + std::string(61, 'w') + ">x");
}

}  // namespace
}  // namespace kovax::engine
