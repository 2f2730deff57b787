// The list pages' own parts: reading a request into sound values, dates as
// they are written in Japan, the pager at its edges and the filling of templates.
#include "extensions/userpages/list_page.h"

#include <map>

#include <gtest/gtest.h>

#include "common/user_tree.h"
#include "extensions/testing/installation.h"

namespace kovax::userpages {
namespace {

using kovax::testing::TestInstallation;

// kToday is the word that starts a date falling on the current local day; the cases below join it
// to the time with one space.
constexpr std::string_view kToday = "\x8d\xa1\x93\xfa";  // 今日

// 2026-12-14 05:30:00 UTC: 14:30 in Tokyo.
constexpr int64_t kNow = 1797226200;

// Builds a ListQuery the way a request would. ReadListQuery asks for each parameter by name
// through the lambda, and a name the map lacks comes back as an empty string, so an absent
// parameter and an empty one look the same to it. The lambda holds params by reference, so it must
// not be kept past this call.
ListQuery Query(std::map<std::string, std::string, std::less<>> params) {
    return ReadListQuery([&](std::string_view name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    });
}

// Each case gives the parameters and the query they must produce. A value that does not parse
// falls back to its default without disturbing the other fields. Sort and order names match in any
// case ("SIZE", "ASC"), but THREADS counts only when it is "1". A page must be plain digits, with
// no sign or space. With no ORDER, the date sort stays newest first while a sort by sender turns
// ascending.
TEST(ListQueryTest, ParametersThatMakeNoSenseBecomeTheDefaults) {
    struct Case {
        std::map<std::string, std::string, std::less<>> params;
        uint64_t page;
        ListSort sort;
        bool ascending;
        bool threads;
    } cases[] = {
        {{}, 1, ListSort::kDate, false, false},
        {{{"PAGE", "3"}, {"SORT", "from"}}, 3, ListSort::kFrom, true, false},
        {{{"SORT", "subject"}, {"ORDER", "desc"}}, 1, ListSort::kSubject, false, false},
        {{{"SORT", "SIZE"}, {"ORDER", "ASC"}}, 1, ListSort::kSize, true, false},
        {{{"SORT", "date"}, {"ORDER", "asc"}, {"THREADS", "1"}}, 1, ListSort::kDate, true, true},
        {{{"SORT", "../in"}, {"ORDER", "sideways"}, {"THREADS", "yes"}}, 1, ListSort::kDate, false, false},
        {{{"PAGE", "0"}}, 1, ListSort::kDate, false, false},
        {{{"PAGE", "-2"}}, 1, ListSort::kDate, false, false},
        {{{"PAGE", "2x"}}, 1, ListSort::kDate, false, false},
        {{{"PAGE", " 2"}}, 1, ListSort::kDate, false, false},
        // Beyond any box: past the end, not wrapped round to a small page.
        {{{"PAGE", "99999999999999999999999999"}}, UINT64_MAX, ListSort::kDate, false, false},
    };
    for (const Case& c : cases) {
        const ListQuery q = Query(c.params);
        std::string what;
        // Joins the case's parameters so that a failing expectation names the case it came from.
        for (const auto& [k, v] : c.params) what += k + "=" + v + " ";
        EXPECT_EQ(q.page, c.page) << what;
        EXPECT_EQ(q.sort, c.sort) << what;
        EXPECT_EQ(q.ascending, c.ascending) << what;
        EXPECT_EQ(q.threads, c.threads) << what;
    }
}

TEST(ListQueryTest, PagesAreCountedAndClamped) {
    // PageCount is a ceiling division with a floor of one page: no mails still give one page, 51
    // mails at 50 per page give 2, and 100000 give exactly 2000.
    EXPECT_EQ(PageCount(0, 50), 1u);
    EXPECT_EQ(PageCount(1, 50), 1u);
    EXPECT_EQ(PageCount(50, 50), 1u);
    EXPECT_EQ(PageCount(51, 50), 2u);
    EXPECT_EQ(PageCount(100000, 50), 2000u);
    // ClampPage lifts 0 to 1 and brings anything past the count down to the last page. An
    // oversized PAGE, read as UINT64_MAX, therefore lands on the last page.
    EXPECT_EQ(ClampPage(0, 3), 1u);
    EXPECT_EQ(ClampPage(3, 3), 3u);
    EXPECT_EQ(ClampPage(UINT64_MAX, 3), 3u);
}

// JapaneseDate shifts both the mail's time and the current time by the offset, then picks a form
// by comparing the local dates. On the same day it shows kToday and HH:MM. In the same year it
// shows month/day with no padding ("1/8"). In any other year, earlier or later, it shows
// year/MM/DD.
TEST(JapaneseDateTest, TodayThisYearAndBefore) {
    // Offsets are minutes east of UTC, so Tokyo is +540.
    constexpr int kTokyo = 9 * 60;
    struct Case {
        int64_t when;
        int offset;
        std::string expected;
    } cases[] = {
        {kNow, kTokyo, std::string(kToday) + " 14:30"},
        // Tokyo's day began at 15:00 UTC the day before.
        {kNow - 14 * 3600 - 30 * 60, kTokyo, std::string(kToday) + " 00:00"},
        {kNow - 14 * 3600 - 30 * 60 - 1, kTokyo, "12/13"},
        {kNow - 86400 * 340, kTokyo, "1/8"},
        {kNow - 86400 * 400, kTokyo, "2025/11/09"},
        // In New York the day had just begun; six hours before it was the day before.
        {kNow, 0, std::string(kToday) + " 05:30"},
        {kNow, -5 * 60, std::string(kToday) + " 00:30"},
        {kNow - 6 * 3600, -5 * 60, "12/13"},
        // A mail dated in a later year, and dates beyond reason.
        {kNow + 86400 * 30, kTokyo, "2027/01/13"},
        {INT64_MIN, kTokyo, "1/01/01"},
    };
    // Worked case: kNow minus 14h30m is 15:00 UTC on 12/13, which is 00:00 on 12/14 in Tokyo and
    // so still today. One second earlier is 23:59:59 on 12/13, shown as "12/13".
    for (const Case& c : cases) EXPECT_EQ(JapaneseDate(c.when, kNow, c.offset), c.expected) << c.when;
    // INT64_MIN comes out as year 1 in the table above rather than failing; for INT64_MAX the only
    // requirement is some non-empty text.
    EXPECT_FALSE(JapaneseDate(INT64_MAX, kNow, kTokyo).empty());
}

// ParseUtcOffset takes a sign and hours, optionally followed by minutes written as ":MM" or as two
// bare digits, or the word UTC. It refuses a zone name, a missing sign, an offset past 14 hours,
// minute 60, and a one-digit minute part.
TEST(ListSettingsTest, OffsetsAndPageSizes) {
    struct Case {
        const char* text;
        bool ok;
        int minutes;
    } offsets[] = {
        {"+09:00", true, 540},  {"+0900", true, 540}, {"+9", true, 540},      {"-03:30", true, -210},
        {"UTC", true, 0},       {"-0000", true, 0},   {"Asia/Tokyo", false, 0}, {"+15:00", false, 0},
        {"+09:60", false, 0},   {"09:00", false, 0},  {"+", false, 0},          {"+1:2", false, 0},
    };
    for (const Case& c : offsets) {
        // minutes starts at a marker value; when a text is refused, only the return value is
        // checked.
        int minutes = 12345;
        EXPECT_EQ(ParseUtcOffset(c.text, minutes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(minutes, c.minutes) << c.text;
        }
    }

    // With no settings file, both values are the defaults. Each later call reflects the file as
    // rewritten just before it.
    TestInstallation install;
    const std::string userDir = install.MakeUser("taro", {"in"});
    EXPECT_EQ(ReadListSettings(userDir).pageSize, kDefaultPageSize);
    EXPECT_EQ(ReadListSettings(userDir).utcOffsetMinutes, kDefaultUtcOffsetMinutes);
    // Lines may end in CRLF, and TIMEZONE uses ParseUtcOffset's syntax, so -05:00 becomes -300.
    TestInstallation::Write(JoinPath(userDir, kListSettingsFile), "[LIST]\r\nPAGESIZE=20\r\nTIMEZONE=-05:00\r\n");
    EXPECT_EQ(ReadListSettings(userDir).pageSize, 20);
    EXPECT_EQ(ReadListSettings(userDir).utcOffsetMinutes, -300);
    // A page size outside the accepted range (9 and 201 lie outside it, 20 inside), one too big
    // for 32 bits, or non-digits falls back to the default instead of being clamped.
    for (const char* size : {"0", "9", "201", "5000000000", "abc"}) {
        TestInstallation::Write(JoinPath(userDir, kListSettingsFile), std::string("[LIST]\nPAGESIZE=") + size + "\n");
        EXPECT_EQ(ReadListSettings(userDir).pageSize, kDefaultPageSize) << size;
    }
}

TEST(ListSettingsTest, OffsetsAsText) {
    // UtcOffsetText writes a sign, two-digit hours, a colon and minutes. Each offset here
    // round-trips through ParseUtcOffset, including 345 (+05:45) and the 14-hour limit.
    for (const int minutes : {0, 540, -300, -210, 345, 14 * 60}) {
        int back = 1;
        ASSERT_TRUE(ParseUtcOffset(UtcOffsetText(minutes), back)) << UtcOffsetText(minutes);
        EXPECT_EQ(back, minutes);
    }
    EXPECT_EQ(UtcOffsetText(540), "+09:00");
    EXPECT_EQ(UtcOffsetText(-210), "-03:30");
}

TEST(ListPageTest, SizesAreShort) {
    // ShortSize keeps bytes below 1024 and rounds kilobytes up, so 1025 gives 2 KB. Megabytes get
    // one decimal: 2516582 / 1048576 is just under 2.4 and shows as 2.4 MB.
    EXPECT_EQ(ShortSize(0), "0 B");
    EXPECT_EQ(ShortSize(1023), "1023 B");
    EXPECT_EQ(ShortSize(1024), "1 KB");
    EXPECT_EQ(ShortSize(1025), "2 KB");
    EXPECT_EQ(ShortSize(1024 * 1024), "1.0 MB");
    EXPECT_EQ(ShortSize(2516582), "2.4 MB");
}

// In FillFields, {{NAME}} takes the value, or nothing when the name is missing. A
// {{?NAME}}…{{/NAME}} section keeps its text when the value is non-empty and not "0"; a {{!NAME}}
// section keeps it otherwise. Sections nest, and inserted values are never scanned again.
// Lower-case names, spaces inside the braces, unclosed braces and unclosed sections are all copied
// unchanged.
TEST(ListPageTest, FieldsAndSections) {
    const std::map<std::string, std::string, std::less<>> values = {
        {"A", "x"}, {"ZERO", "0"}, {"EMPTY", ""}, {"BRACES", "{{A}}"}};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[{{A}}]", "[x]"},
        {"[{{MISSING}}]", "[]"},
        {"{{?A}}yes{{/A}}{{!A}}no{{/A}}", "yes"},
        {"{{?ZERO}}yes{{/ZERO}}{{!ZERO}}no{{/ZERO}}", "no"},
        {"{{?EMPTY}}yes{{/EMPTY}}{{!EMPTY}}no{{/EMPTY}}", "no"},
        {"{{?A}}<{{?ZERO}}z{{/ZERO}}{{A}}>{{/A}}", "<x>"},
        // A value is never read as a field.
        {"{{BRACES}}", "{{A}}"},
        // What is not a field stays as it is.
        {"{{a}} {{ A }} {{A", "{{a}} {{ A }} {{A"},
        {"{{?A}}open", "{{?A}}open"},
        {"}}{{", "}}{{"},
    };
    for (const Case& c : cases) EXPECT_EQ(FillFields(c.text, values), c.expected) << c.text;
}

// Each marker must be on a line of its own, and the line break after a marker belongs to the
// marker, so head, row and foot hold no marker text. Markers sharing a line, markers in reverse
// order, or no markers make the split fail.
TEST(ListPageTest, RowPartIsBetweenItsMarkerLines) {
    RowTemplate t;
    ASSERT_TRUE(SplitRowTemplate("<table>\r\n<!--row-->\r\n<tr>{{A}}</tr>\r\n<!--/row-->\r\n</table>\r\n", t));
    EXPECT_EQ(t.head, "<table>\r\n");
    EXPECT_EQ(t.row, "<tr>{{A}}</tr>\r\n");
    EXPECT_EQ(t.foot, "</table>\r\n");
    ASSERT_TRUE(SplitRowTemplate("<!--row-->\n<!--/row-->", t));
    EXPECT_EQ(t.head + t.row + t.foot, "");
    EXPECT_FALSE(SplitRowTemplate("<table><!--row--><tr></tr><!--/row--></table>", t));
    EXPECT_FALSE(SplitRowTemplate("<!--/row-->\n<!--row-->\n", t));
    EXPECT_FALSE(SplitRowTemplate("no rows", t));
}

// The page a template makes of one view: the rows in order, mail text escaped,
// links built only from checked values.
class RenderTest : public ::testing::Test {
protected:
    // Splits a template that uses the fields RenderListPage fills, and sets up page 2 of 3 of a
    // 120-mail box with 7 unread. EXPECT is used because a constructor cannot ASSERT; a failed
    // split still lets the test run and fail.
    RenderTest() {
        EXPECT_TRUE(SplitRowTemplate(
            "<h1>{{BOXNAME}} {{UNREADCOUNT}}/{{TOTAL}}</h1><p>{{PAGER}}</p>\n"
            "{{?PREV}}<a id=prev href=\"{{URL_PREV}}\">{{/PREV}}{{?NEXT}}<a id=next href=\"{{URL_NEXT}}\">{{/NEXT}}\n"
            "<a id=date href=\"{{URL_SORT_DATE}}\">{{?BY_DATE}}*{{/BY_DATE}}</a>\n"
            "<!--row-->\n"
            "<tr class=\"{{STATE}}\" style=\"padding-left:{{DEPTH}}em\"><td>{{?ATTACH}}@{{/ATTACH}}</td>"
            "<td><a href=\"{{URL}}\">{{SUBJECT}}</a></td><td>{{FROM}}</td><td>{{DATE}}</td><td>{{SIZE}}</td></tr>\n"
            "<!--/row-->\n"
            "<a href=\"{{SUMMARY_URL}}\">all</a>\n",
            page));
        view.user = "taro";
        view.boxName = "in";
        view.total = 120;
        view.unread = 7;
        view.pageCount = 3;
        view.query.page = 2;
        view.nowUtc = kNow;
    }

    RowTemplate page;
    ListView view;
};

// Text from the mail is HTML-escaped and written in Shift-JIS. A character with no Shift-JIS form
// becomes a numeric reference (&#x1F600;). The page name is percent-encoded inside the link, and a
// depth of 1000 comes out as 12em.
TEST_F(RenderTest, RowsWithEscapedMailText) {
    ListRow hostile;
    hostile.pageName = "20261214_a\"><script>@x.htm";
    hostile.subject = "<script>alert(1)</script> & \xe8\xb3\x87\xe6\x96\x99 \xf0\x9f\x98\x80";
    hostile.fromName = "\"Eve\" <img src=x onerror=alert(1)>";
    hostile.dateUtc = kNow;
    hostile.size = 2048;
    hostile.attachments = 2;
    hostile.depth = 1000;
    // This row has no sender name, so its address shows; its date, a day before kNow, shows as
    // 12/13, and size 0 shows as "0 B".
    ListRow read;
    read.pageName = "b.htm";
    read.fromAddress = "bob@example.jp";
    read.seen = true;
    read.flagged = true;
    read.dateUtc = kNow - 86400;
    view.rows = {hostile, read};

    const std::string html = RenderListPage(page, view);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; \x8e\x91\x97\xbf &#x1F600;"), std::string::npos) << html;
    EXPECT_NE(html.find("FILE=20261214_a%22%3E%3Cscript%3E@x.htm\""), std::string::npos) << html;
    EXPECT_NE(html.find("<tr class=\"unread\" style=\"padding-left:12em\"><td>@</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<tr class=\"read flagged\" style=\"padding-left:0em\"><td></td>"), std::string::npos);
    EXPECT_NE(html.find("<td>bob@example.jp</td><td>12/13</td><td>0 B</td>"), std::string::npos) << html;
    // The first row's subject comes before the second row's address, so rows keep the order of
    // view.rows.
    EXPECT_LT(html.find("alert(1)&lt;/script"), html.find("bob@example.jp"));
    EXPECT_NE(html.find("<h1>in 7/120</h1>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=SUMMARY&amp;USER=taro&amp;BOX=in\""), std::string::npos);
}

// When pages are few, the pager lists them all. Otherwise it shows the first page, three either
// side of the current one, and the last, with "..." where pages are skipped. The current page is
// in <strong> and is not a link. Prev and next appear only when a page exists on that side.
TEST_F(RenderTest, PagerAndSortLinksAtTheEdges) {
    struct Case {
        uint64_t page;
        uint64_t pages;
        const char* pager;
        bool prev, next;
    } cases[] = {
        {1, 1, "<strong>1</strong>", false, false},
        {1, 3, "<strong>1</strong> 2 3", false, true},
        {3, 3, "1 2 <strong>3</strong>", true, false},
        {10, 2000, "1 ... 7 8 9 <strong>10</strong> 11 12 13 ... 2000", true, true},
        {5, 9, "1 2 3 4 <strong>5</strong> 6 7 8 9", true, true},
    };
    for (const Case& c : cases) {
        view.query.page = c.page;
        view.pageCount = c.pages;
        const std::string html = RenderListPage(page, view);
        // Cuts out the text between <p> and </p>, where the template placed {{PAGER}}.
        const size_t start = html.find("<p>") + 3;
        std::string pager = html.substr(start, html.find("</p>") - start);
        // The numbers alone: every link but the current page's.
        std::string numbers;
        // Drops every tag but <strong> and </strong>, leaving only numbers, spaces, dots and the
        // current page's marking.
        for (size_t i = 0; i < pager.size();) {
            if (pager[i] == '<' && pager.compare(i, 8, "<strong>") != 0 && pager.compare(i, 9, "</strong>") != 0) {
                i = pager.find('>', i) + 1;
                continue;
            }
            numbers += pager[i++];
        }
        EXPECT_EQ(numbers, c.pager) << c.page << "/" << c.pages;
        EXPECT_EQ(html.find("id=prev") != std::string::npos, c.prev) << c.page;
        EXPECT_EQ(html.find("id=next") != std::string::npos, c.next) << c.page;
        if (c.next) {
            // The next link carries page+1 and keeps the sort, order and threads of the current
            // view.
            EXPECT_NE(html.find("id=next href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=" +
                                std::to_string(c.page + 1) + "&amp;SORT=date&amp;ORDER=desc&amp;THREADS=0\""),
                      std::string::npos)
                << html;
        }
    }
    // The date heading of a list by date turns its order round; from another
    // sort it starts newest first.
    EXPECT_NE(RenderListPage(page, view).find("id=date href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=1"
                                              "&amp;SORT=date&amp;ORDER=asc&amp;THREADS=0\">*</a>"),
              std::string::npos);
    // The last case left a newest-first date sort, so the date heading above links to ascending
    // and carries the star. After switching to subject ascending, it links newest first with no
    // star. Both links go back to page 1.
    view.query.sort = ListSort::kSubject;
    view.query.ascending = true;
    EXPECT_NE(RenderListPage(page, view).find("id=date href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=1"
                                              "&amp;SORT=date&amp;ORDER=desc&amp;THREADS=0\"></a>"),
              std::string::npos);
}

// Each box is given as name, total, unread, so {"in", 10, 3} shows as 3/10. Only the box named
// "in" sets IN; the others set OTHER. Names are HTML-escaped in text and percent-encoded in the
// link.
TEST(BoxesPageTest, EachBoxWithItsCountsAndLinks) {
    RowTemplate t;
    ASSERT_TRUE(SplitRowTemplate("<ul>\n<!--row-->\n<li>{{?IN}}IN-BOX{{/IN}}{{?OTHER}}{{BOXNAME}}{{/OTHER}} "
                                 "{{UNREADCOUNT}}/{{TOTAL}} {{URL}}</li>\n<!--/row-->\n</ul>\n",
                                 t));
    const std::string html =
        RenderBoxesPage(t, "taro", {{"in", 10, 3}, {"a<b>&c", 2, 0}});
    EXPECT_EQ(html,
              "<ul>\n"
              "<li>IN-BOX 3/10 /x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=1&amp;SORT=date&amp;ORDER=desc"
              "&amp;THREADS=0</li>\n"
              "<li>a&lt;b&gt;&amp;c 0/2 /x/user?TYPE=LIST&amp;USER=taro&amp;BOX=a%3Cb%3E%26c&amp;PAGE=1&amp;SORT=date"
              "&amp;ORDER=desc&amp;THREADS=0</li>\n"
              "</ul>\n");
}

}  // namespace
}  // namespace kovax::userpages
