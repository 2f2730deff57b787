// SEARCH through the bridge against a throwaway installation with a real
// message index, and the pieces that turn a query and a snippet into page text.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/extension_abi.h"
#include "common/user_tree.h"
#include "extensions/userpages/search_page.h"
#include "extensions/userpages/tests/user_pages_fixture.h"

namespace kovax::userpages {
namespace {

// One line for the page, one per hit, the pager last.
constexpr char kSearchTemplate[] =
    "q=[{{Q}}] asked={{ASKED}} total={{TOTAL}} page={{PAGE}}/{{PAGES}} none={{NONE}} timedout={{TIMEDOUT}}\n"
    "<!--row-->\n"
    "{{BOXNAME}}|{{SUBJECT}}|{{STATE}}|{{FILE}}|{{SNIPPET}}\n"
    "<!--/row-->\n"
    "pager {{PAGER}}\n";

// In Shift-JIS and UTF-8: 会議, 見積, and the body's sentence around them.
constexpr char kKaigiSjis[] = "\x89\xef\x8b\x63";
constexpr char kKaigiUtf8[] = "\xe4\xbc\x9a\xe8\xad\xb0";
constexpr char kMitsumoriSjis[] = "\x8c\xa9\x90\xcf";
constexpr char kMitsumoriUtf8[] = "\xe8\xa6\x8b\xe7\xa9\x8d";

TEST(SearchText, ControlCharactersBecomeBlanksAndBadShiftJisAQuestionMark) {
    const struct {
        std::string param;
        std::string sjis;
        std::string utf8;
    } cases[] = {
        {kKaigiSjis, kKaigiSjis, kKaigiUtf8},
        {std::string("a\0b\r\nc\x7f", 7), "a b  c ", "a b  c "},
        // A character the form could not send in Shift-JIS stays its reference.
        {"&#128512;", "&#128512;", "&#128512;"},
        {"\x81", "\x81", "?"},
        {"\xa0z", "\xa0z", "?z"},
    };
    for (const auto& c : cases) {
        const SearchText text = ReadSearchText(c.param);
        EXPECT_EQ(text.sjis, c.sjis) << c.param;
        EXPECT_EQ(text.utf8, c.utf8) << c.param;
    }
}

TEST(SearchSnippet, MatchesMarkedAndEverythingElseEscaped) {
    const struct {
        std::string utf8;
        std::string page;
    } cases[] = {
        {std::string("x \x02") + kKaigiUtf8 + "\x03 y", std::string("x <mark>") + kKaigiSjis + "</mark> y"},
        {"<b>&\x02<i>\x03", "&lt;b&gt;&amp;<mark>&lt;i&gt;</mark>"},
        // Marks out of turn never leave a tag open or close one never opened.
        {"\x03" "a\x02" "b\x02" "c", "a<mark>bc</mark>"},
        {"\xf0\x9f\x98\x80", "&#x1F600;"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SnippetForPage(c.utf8), c.page) << c.utf8;
}

// 2026-12-14 05:30:00 UTC.
int64_t FixedNow() { return 1797226200; }

class SearchCommandTest : public UserPagesFixture {
protected:
    void SetUp() override {
        userDir = install.MakeUser("Taro", {"in", "out", "work"});
        TestInstallation::Write(JoinPath(userDir, "search.htm"), kSearchTemplate);
        options.now = &FixedNow;
    }

    // A message in UTF-8 and the page the box build would have written for it;
    // `n` spreads the dates, the newest the highest.
    static void Store(const std::string& dir, const std::string& box, int n, const std::string& subject,
                      const std::string& body) {
        char stem[64], date[64];
        std::snprintf(stem, sizeof stem, "20260%d%02d090000_m%03d@example.jp", 1 + n / 28 % 9, 1 + n % 28, n);
        std::snprintf(date, sizeof date, "%d %s 2026 09:00:00 +0900", 1 + n % 28,
                      (const char*[]){"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep"}[n / 28 % 9]);
        std::ostringstream text;
        text << "From: Sender <s" << n << "@example.jp>\r\nTo: taro@example.jp\r\nSubject: " << subject
             << "\r\nDate: " << date << "\r\nMessage-ID: <m" << n << "@example.jp>\r\nMIME-Version: 1.0\r\n"
             << "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
             << body << "\r\n";
        const std::string boxDir = JoinPath(dir, box);
        TestInstallation::Write(JoinPath(boxDir, std::string(stem) + ".eml"), text.str());
        TestInstallation::Write(JoinPath(boxDir, std::string(stem) + ".htm"), "<p>page</p>");
    }

    struct Results {
        std::string head;
        std::vector<std::string> rows;
        std::string pager;
    };
    // Q as the query string carries it (percent-encoded Shift-JIS).
    Results Search(const std::string& encodedQ, const std::string& more = "") {
        const FakeRequest response = Get("TYPE=SEARCH&USER=taro&Q=" + encodedQ + more);
        EXPECT_EQ(last, KOVAX_STATUS_SUCCESS) << encodedQ;
        Results results;
        std::istringstream in(response.written);
        std::getline(in, results.head);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("pager ")) {
                results.pager = line;
                break;
            }
            results.rows.push_back(line);
        }
        return results;
    }

    static std::string Encoded(std::string_view bytes) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return out;
    }
};

TEST_F(SearchCommandTest, JapaneseWordFoundInEveryBoxNewestFirstWithTheWordMarked) {
    Store(userDir, "in", 1, std::string("\xe5\xae\x9a\xe4\xbe\x8b") + kKaigiUtf8, "agenda attached");  // 定例会議
    Store(userDir, "work", 2, "notes", std::string("\xe6\x98\x8e\xe6\x97\xa5\xe3\x81\xae") + kKaigiUtf8);  // 明日の会議
    Store(userDir, "out", 3, std::string(kMitsumoriUtf8), "price list");
    const Results found = Search(Encoded(kKaigiSjis));
    EXPECT_EQ(found.head, std::string("q=[") + kKaigiSjis + "] asked=1 total=2 page=1/1 none=0 timedout=0");
    ASSERT_EQ(found.rows.size(), 2u);
    EXPECT_TRUE(found.rows[0].starts_with("work|notes|unread|20260103090000_m002@example.jp.htm|")) << found.rows[0];
    EXPECT_NE(found.rows[0].find(std::string("<mark>") + kKaigiSjis + "</mark>"), std::string::npos) << found.rows[0];
    EXPECT_TRUE(found.rows[1].starts_with(std::string("in|\x92\xe8\x97\xe1") + kKaigiSjis + "|unread|"))
        << found.rows[1];

    const Results other = Search(Encoded(kMitsumoriSjis));
    ASSERT_EQ(other.rows.size(), 1u);
    EXPECT_TRUE(other.rows[0].starts_with("out|")) << other.rows[0];

    const Results none = Search("zzzunknownword");
    EXPECT_EQ(none.head, "q=[zzzunknownword] asked=1 total=0 page=1/1 none=1 timedout=0");
    EXPECT_TRUE(none.rows.empty());

    // Nothing asked: the page with its field and no search.
    EXPECT_EQ(Search("").head, "q=[] asked=0 total=0 page=1/1 none=0 timedout=0");
    EXPECT_EQ(Search("+%20+").head, "q=[   ] asked=0 total=0 page=1/1 none=0 timedout=0");
}

TEST_F(SearchCommandTest, PagesKeepTheQuery) {
    for (int n = 0; n < 60; ++n) Store(userDir, "in", n, "report " + std::to_string(n), "quarterly numbers");
    const Results first = Search("quarterly");
    EXPECT_EQ(first.head, "q=[quarterly] asked=1 total=60 page=1/2 none=0 timedout=0");
    EXPECT_EQ(first.rows.size(), 50u);
    EXPECT_NE(first.pager.find("href=\"/x/user?TYPE=SEARCH&amp;USER=taro&amp;Q=quarterly&amp;PAGE=2\""),
              std::string::npos)
        << first.pager;
    const Results second = Search("quarterly", "&PAGE=2");
    EXPECT_EQ(second.head, "q=[quarterly] asked=1 total=60 page=2/2 none=0 timedout=0");
    ASSERT_EQ(second.rows.size(), 10u);
    EXPECT_TRUE(second.rows.back().starts_with("in|report 0|")) << second.rows.back();
    // Past the end or not a number: a sound page all the same.
    EXPECT_EQ(Search("quarterly", "&PAGE=99999999999999999999").head,
              "q=[quarterly] asked=1 total=60 page=2/2 none=0 timedout=0");
    EXPECT_EQ(Search("quarterly", "&PAGE=-1").head, "q=[quarterly] asked=1 total=60 page=1/2 none=0 timedout=0");
    // A query of several words pages with every word in the link.
    const Results two = Search("quarterly+%22numbers%22");
    EXPECT_NE(two.pager.find("Q=quarterly%20%22numbers%22&amp;PAGE=2"), std::string::npos) << two.pager;
}

// Whatever Q holds, the answer is the search page with Q shown as text: never
// the failure page, never markup of Q's own.
TEST_F(SearchCommandTest, HostileQueriesGiveAPageAndStayText) {
    Store(userDir, "in", 1, "script kiddies", "about <script> tags and NEAR misses");
    const std::string longQuery(10000, 'a');
    std::string manyWords;
    for (int i = 0; i < 2000; ++i) manyWords += "w" + std::to_string(i) + "+";
    const struct {
        std::string q;
        std::string shown;  // how the page shows it; empty: not compared
    } cases[] = {
        {"%3Cscript%3Ealert(1)%3C%2Fscript%3E", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"%22unbalanced", "&quot;unbalanced"},
        {"a+NEAR+b", "a NEAR b"},
        {"script*", "script*"},
        {"%5Escript", "^script"},
        {"subject%3A+OR+body%3Ax", "subject: OR body:x"},
        {"%27%3B+DROP+TABLE+messages%3B--", "'; DROP TABLE messages;--"},
        {"(((", "((("},
        {"a%01b%0D%0Ac%09d", "a b  c d"},
        {"a%00b", ""},
        {"%81", "?"},
        {"%FF%FE%FD", ""},
        {"%26%2360%3B", "&amp;#60;"},
        {longQuery, longQuery},
        {manyWords, ""},
    };
    for (const auto& c : cases) {
        const FakeRequest response = Get("TYPE=SEARCH&USER=taro&Q=" + c.q);
        EXPECT_EQ(last, KOVAX_STATUS_SUCCESS) << c.q.substr(0, 80);
        EXPECT_EQ(response.written.find(kFailed), std::string::npos) << c.q.substr(0, 80);
        ASSERT_TRUE(response.written.starts_with("q=[")) << c.q.substr(0, 80) << ": " << response.written.substr(0, 200);
        EXPECT_EQ(response.written.find("<script>"), std::string::npos) << c.q.substr(0, 80);
        const std::string head = response.written.substr(0, response.written.find('\n'));
        if (!c.shown.empty()) {
            EXPECT_TRUE(head.starts_with("q=[" + c.shown + "] asked=1 ")) << c.q.substr(0, 80) << ": " << head.substr(0, 200);
        }
        EXPECT_EQ(head.find("timedout=1"), std::string::npos) << c.q.substr(0, 80);
    }
    // The operators found nothing they were not asked for: the word itself still works.
    EXPECT_EQ(Search("script").rows.size(), 1u);
}

// Another user's mail is never searched: only the logged-in user's index is
// opened, whatever USER says (the bridge refuses a USER that is not the login).
TEST_F(SearchCommandTest, AnotherUsersMailIsNeverFound) {
    const std::string hanako = install.MakeUser("hanako", {"in"});
    TestInstallation::Write(JoinPath(hanako, "search.htm"), kSearchTemplate);
    Store(hanako, "in", 1, "secret", "hanako private treasure");
    Store(userDir, "in", 2, "mine", "taro public treasure");
    const Results own = Search("treasure");
    ASSERT_EQ(own.rows.size(), 1u);
    EXPECT_TRUE(own.rows[0].starts_with("in|mine|")) << own.rows[0];
    EXPECT_TRUE(Search("private").rows.empty());

    const FakeRequest other = Get("TYPE=SEARCH&USER=hanako&Q=private");
    EXPECT_EQ(other.written.find("secret"), std::string::npos) << other.written;
}

TEST_F(SearchCommandTest, MissingTemplateGivesTheFailurePage) {
    std::remove(JoinPath(userDir, "search.htm").c_str());
    const FakeRequest response = Get("TYPE=SEARCH&USER=taro&Q=x");
    EXPECT_EQ(response.written, kFailed);
}

}  // namespace
}  // namespace kovax::userpages
