/*
 * Tests full-text search over a temporary mail store. A fixture writes a small corpus, each
 * message reaching the index through a different charset or MIME layout, then opens MailIndex and
 * queries it. Results are compared as sorted "box/file" lists, so ranking never affects which
 * cases pass. Further tests cover paging and snippets, arbitrary typed input, the match expression
 * ParseSearchQuery builds, the time limit, keeping the full-text table in step with removals,
 * moves and rebuilds, and opening databases with an older schema. Strays reads the database
 * directly to count rows of either table that lack a partner.
 */
#include "mailindex/search.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "mailindex/fulltext_query.h"
#include "mailindex/mail_index.h"
#include "mailindex/tokenizer.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::mailindex {
namespace {

using testing::ScopedTempDir;
namespace fs = std::filesystem;

// The corpus is written with plain newlines, while the files on disk get CRLF line ends as stored
// mail has.
std::string Crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The corpus: each message shows one way text reaches the index.
struct Stored {
    const char* box;
    const char* file;
    const char* text;
};

const Stored kCorpus[] = {
    // UTF-8 plain text: a word wrapped by its sender, full- and half-width forms.
    {"in", "m1.eml",
     "From: =?UTF-8?B?5L2Q6JekIOWBpQ==?= <sato@example.jp>\n"
     "To: team@example.jp\nCc: boss@example.jp\n"
     "Subject: =?UTF-8?B?5a6a5L6L5Lya6K2w44Gu44GK55+l44KJ44Gb?=\n"
     "Date: Mon, 1 Dec 2025 12:00:00 +0000\nMessage-ID: <m1@x>\n"
     "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n"
     "明日の定例会議は延期します。\n請求書の件は来週。発\n注書を送ります。\nＡＢＣ社の ｶﾀｶﾅ Meeting\n"},
    // ISO-2022-JP body, a recipient in an encoded word.
    {"in", "m2.eml",
     "From: John Smith <john@example.com>\nTo: =?ISO-2022-JP?B?GyRCOjRGIxsoQg==?= <sato@example.jp>\n"
     "Subject: Re: budget\nDate: Tue, 2 Dec 2025 12:00:00 +0000\nMessage-ID: <m2@x>\n"
     "Content-Type: text/plain; charset=ISO-2022-JP\n\n"
     "\x1b$B2q$NM=Dj$r7h$a$^$9!#Mh=5$NM=;;2q5D\x1b(B\n"},
    // HTML as its text (script and head hidden), an attachment named in Japanese.
    {"out", "m3.eml",
     "From: me@example.jp\nTo: =?UTF-8?B?5L2Q6JekIOWBpQ==?= <sato@example.jp>\n"
     "Subject: =?UTF-8?B?6KaL56mN44Gu44GU6YCB5LuY?=\nDate: Wed, 3 Dec 2025 12:00:00 +0000\nMessage-ID: <m3@x>\n"
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
     "--b\nContent-Type: text/html; charset=UTF-8\n\n"
     "<html><head><title>題名</title></head><body><p>見積<b>書</b>をお送りします</p>"
     "<script>機密</script></body></html>\n"
     "--b\nContent-Type: application/pdf; name=\"=?UTF-8?B?6KuL5rGC5pu4LnBkZg==?=\"\n"
     "Content-Disposition: attachment; filename=\"=?UTF-8?B?6KuL5rGC5pu4LnBkZg==?=\"\n"
     "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--b--\n"},
    // Alternative parts, a one-character run.
    {"f1", "m4.eml",
     "From: Alice <alice@example.org>\nTo: bob@example.org\nSubject: Quarterly\n"
     "Date: Thu, 4 Dec 2025 12:00:00 +0000\nMessage-ID: <m4@x>\n"
     "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
     "--a\nContent-Type: text/plain\n\nThe quarterly BUDGET review. Room 会 booked.\n"
     "--a\nContent-Type: text/html\n\n<p>The quarterly BUDGET review. Room 会 booked.</p>\n--a--\n"},
    // Hangul, mixed scripts in one word; late on the 5th in UTC, the 6th in Japan.
    {"in", "m5.eml",
     "From: kim@example.kr\nTo: team@example.jp\nSubject: notes\n"
     "Date: Fri, 5 Dec 2025 20:00:00 +0000\nMessage-ID: <m5@x>\n"
     "Content-Type: text/plain; charset=UTF-8\n\n회의 자료 Kovax会議2026\n"},
};

// Sorting the "box/file" names makes the string independent of hit order. An empty result gives an
// empty string, which the cases use for "finds nothing".
std::string FilesOf(const SearchResult& r) {
    std::vector<std::string> files;
    for (const SearchHit& h : r.hits) files.push_back(h.row.box + "/" + h.row.file);
    std::sort(files.begin(), files.end());
    std::string joined;
    for (const std::string& f : files) joined += (joined.empty() ? "" : " ") + f;
    return joined;
}

class SearchTest : public ::testing::Test {
protected:
    // The corpus is written before the index is opened. A failed Open stops the test and shows the
    // error text it returned.
    void SetUp() override {
        for (const Stored& s : kCorpus) Put(s.box, s.file, s.text);
        std::string error;
        index_ = MailIndex::Open(user_.Path(), &error);
        ASSERT_TRUE(index_) << error;
    }
    void Put(const std::string& box, const std::string& file, std::string_view text) {
        fs::create_directories(user_.File(box));
        testing::WriteWholeFile(user_.File(box) + "/" + file, Crlf(text));
    }
    // A failing Search is reported with LastError but still returns whatever was put in r, so one
    // bad case does not abort a loop of cases.
    SearchResult Search(std::string_view query, SearchOptions options = {}) {
        SearchResult r;
        EXPECT_TRUE(index_->Search(query, options, r)) << index_->LastError();
        return r;
    }
    std::string Found(std::string_view query) { return FilesOf(Search(query)); }
    // Full-text rows without their message row, and message rows without text,
    // read past the library.
    std::string Strays() {
        sqlite3* db = nullptr;
        std::string strays = "(unreadable)";
        // The custom tokenizer must be registered on this separate connection before the fulltext
        // table can be read. If opening or registering fails, the result stays "(unreadable)",
        // which never equals "0 0".
        if (sqlite3_open(user_.File(kIndexFileName).c_str(), &db) == SQLITE_OK && RegisterTokenizer(db)) {
            sqlite3_stmt* s = nullptr;
            // The first count is full-text rows whose rowid matches no messages.id; the second is
            // messages with no full-text row. A consistent index therefore reads "0 0".
            sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM fulltext WHERE rowid NOT IN (SELECT id FROM messages)), "
                               "(SELECT count(*) FROM messages WHERE id NOT IN (SELECT rowid FROM fulltext))",
                               -1, &s, nullptr);
            if (sqlite3_step(s) == SQLITE_ROW)
                strays = std::to_string(sqlite3_column_int64(s, 0)) + " " + std::to_string(sqlite3_column_int64(s, 1));
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return strays;
    }

    ScopedTempDir user_;
    std::unique_ptr<MailIndex> index_;
};

TEST_F(SearchTest, QueriesFindExactlyTheMessagesThatHoldTheirWords) {
    struct Case {
        const char* query;
        const char* found;
    };
    // Expectations follow the tokenizer tested at the end: a run is indexed as overlapping
    // two-character tokens plus its last character, and a lone character is searched as a prefix.
    // So any two or more adjacent characters of a run match ("例会議" in m1), a longer run not in the
    // text ("会議室") does not, and 会 is found at any position.
    const Case cases[] = {
        // Two-character words inside longer runs, in every charset and part kind.
        {"会議", "in/m1.eml in/m2.eml in/m5.eml"},
        {"定例会議", "in/m1.eml"},
        {"予定", "in/m2.eml"},
        {"見積書", "out/m3.eml"},
        {"請求書", "in/m1.eml out/m3.eml"},  // body of one, attachment name of the other
        {"機密", ""},                         // script, not seen by a reader
        {"題名", ""},                         // head, not seen either
        {"例会議", "in/m1.eml"},
        {"会議室", ""},
        // Wrapped by the sender mid-word.
        {"発注", "in/m1.eml"},
        {"発注書", "in/m1.eml"},
        // One character: wherever it stands, alone or inside a run.
        {"会", "f1/m4.eml in/m1.eml in/m2.eml in/m5.eml"},
        {"議", "in/m1.eml in/m2.eml in/m5.eml"},
        {"発", "in/m1.eml"},
        {"注", "in/m1.eml"},
        // Width and case.
        {"abc", "in/m1.eml"},
        {"ＡＢＣ", "in/m1.eml"},
        {"ABC社", "in/m1.eml"},
        {"カタカナ", "in/m1.eml"},
        {"ｶﾀｶﾅ", "in/m1.eml"},
        {"MEETING", "in/m1.eml"},
        {"meeting", "in/m1.eml"},
        {"Ｍｅｅｔｉｎｇ", "in/m1.eml"},
        // Mixed scripts, hangul.
        {"Kovax会議", "in/m5.eml"},
        {"kovax会議2026", "in/m5.eml"},
        {"회의", "in/m5.eml"},
        {"자료", "in/m5.eml"},
        // Words are whole words.
        {"meet", ""},
        {"budget", "f1/m4.eml in/m2.eml"},
        // All words must match; a phrase must stand as written.
        {"quarterly review", "f1/m4.eml"},
        {"\"quarterly review\"", ""},
        {"\"budget review\"", "f1/m4.eml"},
        {"\"ｂｕｄｇｅｔ　ｒｅｖｉｅｗ\"", "f1/m4.eml"},
        {"会議 予定", "in/m2.eml"},
        {"会議 Meeting", "in/m1.eml"},
        // Fields.
        {"from:佐藤", "in/m1.eml"},
        {"from:\"佐藤 健\"", "in/m1.eml"},
        {"from:sato@example.jp", "in/m1.eml"},
        {"FROM:john", "in/m2.eml"},
        {"from:会議", ""},
        {"to:佐藤", "in/m2.eml out/m3.eml"},
        {"to:boss", "in/m1.eml"},  // Cc counts as a recipient
        {"subject:budget", "in/m2.eml"},
        {"subject:会議", "in/m1.eml"},
        {"subject:見積 has:attachment", "out/m3.eml"},
        {"has:attachment", "out/m3.eml"},
        {"box:out 請求書", "out/m3.eml"},
        {"box:in 請求書", "in/m1.eml"},
        {"box:in box:out 請求書", "in/m1.eml out/m3.eml"},
        {"box:f1", "f1/m4.eml"},
        {"box:nothere", ""},
        {"box:../in 会議", ""},
        // Days in Japan by default: m5 came on the 6th there.
        {"after:2025-12-04", "f1/m4.eml in/m5.eml"},
        {"after:2025-12-06", "in/m5.eml"},
        {"before:2025-12-02", "in/m1.eml"},
        {"after:2025-12-02 before:2025-12-04 会議", "in/m2.eml"},
        {"after:2025-12-03 before:2025-12-03", ""},
        // Unknown fields and dates that are none are text.
        {"kovax:会議", "in/m5.eml"},
        {"x:会議", ""},
        {"after:yesterday", ""},
        {"has:wings", ""},
    };
    // With the default zone of +0900, after: includes its own day and before: excludes it. m4 at
    // 21:00 on the 4th passes after:2025-12-04. m2 at 21:00 on the 2nd fails before:2025-12-02. m5
    // at 05:00 on the 6th passes after:2025-12-06. The same day for both bounds leaves nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Unknown prefixes stay text: kovax:会議 is searched as the words kovax and 会議, which only
        // m5 holds together.
        EXPECT_EQ(Found(c.query), c.found);
    }
}

TEST_F(SearchTest, HitsComeNewestFirstInPagesWithMarkedSnippets) {
    // Four messages hold 会, so a page size of 2 gives 2 pages. They come newest first: m5 (the
    // 5th) and m4 (the 4th) on page 1, m2 and m1 on page 2. A requested page past the end is
    // clamped, and the reported page shows the clamped number.
    SearchOptions o;
    o.pageSize = 2;
    SearchResult r = Search("会", o);
    EXPECT_EQ(r.total, 4);
    EXPECT_EQ(r.pages, 2);
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[0].row.file, "m5.eml");
    EXPECT_EQ(r.hits[1].row.file, "m4.eml");
    EXPECT_EQ(r.hits[0].row.box, "in");
    EXPECT_FALSE(r.hits[0].row.seen);
    o.page = 9;  // past the end: the last page
    r = Search("会", o);
    EXPECT_EQ(r.page, 2);
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[1].row.file, "m1.eml");
    // Every hit of a page is marked, whichever rows of other pages lie
    // between its own.
    for (o.page = 1; o.page <= 2; ++o.page) {
        r = Search("会", o);
        for (const SearchHit& hit : r.hits)
            EXPECT_NE(hit.snippet.find(kMarkStart), std::string::npos) << hit.row.box << "/" << hit.row.file;
    }

    struct Case {
        const char* query;
        const char* part;  // what the snippet holds
    };
    // Matches are wrapped in \x02 and \x03, the values of kMarkStart and kMarkEnd as the cases
    // show. Snippet text is in its prepared form, so ｶﾀｶﾅ shows as カタカナ. With no body match the
    // snippet comes from the subject, and failing that it is the body's start, unmarked.
    const Case cases[] = {
        {"発注", "\x02発注\x03書を送り"},  // the line break is gone
        {"meeting", "\x02Meeting\x03"},
        {"ｶﾀｶﾅ", "\x02カタカナ\x03"},
        {"subject:定例", "\x02定例\x03会議のお知らせ"},  // no match in the body: the subject's
        {"from:john", "会の予定を決めます"},              // neither: the body's start, unmarked
        {"has:attachment", "見積書をお送りします"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        r = Search(c.query);
        ASSERT_EQ(r.hits.size(), 1u);
        const std::string& snippet = r.hits[0].snippet;
        EXPECT_NE(snippet.find(c.part), std::string::npos) << snippet;
        // Apart from the two marks, no byte below 0x20 may appear, so line breaks, tabs and other
        // controls never reach a snippet.
        for (const char ch : snippet) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b >= 0x20 || ch == kMarkStart || ch == kMarkEnd) << snippet;
        }
    }
}

TEST_F(SearchTest, WhateverIsTypedIsTextAndNeverAnError) {
    const std::string sjis = "\x89\xef\x8b\x63";  // 会議 in Shift-JIS
    struct Case {
        std::string query;
        std::string plain;  // the same query in plain words; empty: finds nothing
    };
    // Each query must succeed without timing out and return the same files as its plain-words
    // form. Operator words become ordinary lowercase words; quotes, brackets and stray punctuation
    // drop out; control and invalid UTF-8 bytes go. A field with an empty value, or input with
    // nothing searchable left, finds nothing.
    const Case cases[] = {
        {"\"会議", "会議"},
        {"会議\"", "会議"},
        {"会議*", "会議"},
        {"^会議", "会議"},
        {"(会議)", "会議"},
        {"会議 AND 延期", "会議 and 延期"},
        {"会議 OR 予定", "会議 or 予定"},
        {"会議 NOT 予定", "会議 not 予定"},
        {"NEAR(会議 予定)", "near 会議 予定"},
        {"-予定 会議", "予定 会議"},
        {"body:延期", "body 延期"},
        {"{subject}:budget", "subject budget"},
        {"subject : budget", "subject budget"},
        {"会議' OR 1=1 --", "会議 or 1 1"},
        {"'; DROP TABLE messages; --", "drop table messages"},
        {"\"\"\"会議\"\"\"", "会議"},
        {std::string("会議\x01\x7f\t\n"), "会議"},
        {"\xff\xfe会議\xc0", "会議"},
        {sjis, ""},
        {"* ^ : ( ) \" {} +", ""},
        {"", ""},
        {"   ", ""},
        {"from:", "from"},
        {"from:\"\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        SearchResult hostile;
        ASSERT_TRUE(index_->Search(c.query, {}, hostile)) << index_->LastError();
        EXPECT_FALSE(hostile.timedOut);
        EXPECT_EQ(FilesOf(hostile), c.plain.empty() ? "" : Found(c.plain));
    }
    // The index is whole afterwards.
    EXPECT_EQ(Found("会議"), "in/m1.eml in/m2.eml in/m5.eml");

    // Huge queries: cut to their first terms, answered at once.
    std::string words;
    // Four inputs of thousands of terms or characters each: 5000 words, a 10000-character run,
    // 10000 quotes and a 10000-letter word. Each must return in under five seconds. The
    // repeated-word query still finds the same three messages as a single 会議.
    for (int i = 0; i < 5000; ++i) words += "会議 ";
    std::string run;
    for (int i = 0; i < 10000; ++i) run += "会";
    for (const std::string& huge : {words, run, std::string(10000, '"'), std::string(10000, 'a')}) {
        const auto start = std::chrono::steady_clock::now();
        SearchResult r;
        EXPECT_TRUE(index_->Search(huge, {}, r)) << index_->LastError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(Found(words), "in/m1.eml in/m2.eml in/m5.eml");
}

TEST_F(SearchTest, TheMatchExpressionHoldsOnlyQuotedTokensAndOwnOperators) {
    struct Case {
        const char* query;
        const char* match;
    };
    // Only double-quoted tokens reach the expression: + joins the pieces of one word or phrase,
    // AND joins terms, * follows a lone character, and {column} : marks a field. Typed quotes and
    // operators never pass through, and a query made only of filters gives an empty expression.
    // 定例会議 becomes its three overlapping pairs.
    const Case cases[] = {
        {"会議", "\"会議\""},
        {"定例会議", "\"定例\" + \"例会\" + \"会議\""},
        {"会", "\"会\" *"},
        {"from:\"佐藤 健\"", "{sender} : \"佐藤\" + \"健\" *"},
        {"to:a subject:b", "{recipients} : \"a\" AND {subject} : \"b\""},
        {"a\"b OR c", "\"a\" + \"b\" AND \"or\" AND \"c\""},
        {"NEAR(x", "\"near\" + \"x\""},
        {"box:in has:attachment", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // 540 minutes is the +0900 zone the other tests search in.
        EXPECT_EQ(ParseSearchQuery(c.query, 540).match, c.match);
    }
    std::string many;
    for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
    // Of 100 words only the first 32, w0 to w31, reach the expression.
    const std::string match = ParseSearchQuery(many, 540).match;
    EXPECT_NE(match.find("\"w31\""), std::string::npos);
    EXPECT_EQ(match.find("\"w32\""), std::string::npos);
}

TEST_F(SearchTest, ATimeLimitEndsALongQueryWithWhatItFound) {
    // 300 extra messages all hold "common", enough work that a zero time limit stops the query
    // before it has counted them all.
    for (int i = 0; i < 300; ++i)
        Put("in", "bulk" + std::to_string(i) + ".eml",
            "From: a@x\nSubject: s\nDate: Mon, 1 Dec 2025 12:00:00 +0000\n\ncommon text " + std::to_string(i) + "\n");
    ASSERT_EQ(Search("common").total, 300);
    SearchOptions o;
    o.timeLimit = std::chrono::milliseconds(0);
    SearchResult r;
    // Running out of time is not an error: Search still returns true, flags timedOut and gives a
    // partial total under 300.
    ASSERT_TRUE(index_->Search("common", o, r)) << index_->LastError();
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(r.total, 300);
    // The connection is usable afterwards, without the limit.
    EXPECT_EQ(Search("common").total, 300);
}

// Every way a message leaves or changes must keep both tables paired, which Strays checks after
// each step.
TEST_F(SearchTest, TheTextFollowsEveryRemovalAndMove) {
    ASSERT_EQ(Found("定例会議"), "in/m1.eml");
    // A writer's removal.
    fs::remove(user_.File("in/m1.eml"));
    // Remove is called after the file is gone, the order a writer uses.
    ASSERT_TRUE(index_->Remove("in", "m1.eml"));
    EXPECT_EQ(Strays(), "0 0");
    EXPECT_EQ(Found("定例会議"), "");
    // A file gone behind the index's back.
    fs::remove(user_.File("in/m2.eml"));
    // This file is deleted without Remove. The next search must neither return it nor leave its
    // text behind.
    EXPECT_EQ(Found("予定"), "");
    EXPECT_EQ(Strays(), "0 0");
    // A box gone.
    fs::remove_all(user_.File("f1"));
    EXPECT_EQ(Found("quarterly"), "");
    EXPECT_EQ(Strays(), "0 0");
    // A new message takes the place (and perhaps the row id) of the last one gone.
    Put("in", "m6.eml", "From: a@x\nSubject: late\nDate: Sat, 6 Dec 2025 12:00:00 +0000\n\n遅延\n");
    // Only m6 may hold 遅延, and Strays checks that a row id it may reuse carries no leftover text.
    EXPECT_EQ(Found("遅延"), "in/m6.eml");
    EXPECT_EQ(Strays(), "0 0");

    // A move that updates the row in place: the text comes along.
    fs::create_directories(user_.File("trash"));
    fs::rename(user_.File("in/m5.eml"), user_.File("trash/m5.eml"));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(user_.File(kIndexFileName).c_str(), &db), SQLITE_OK);
        // The box is changed with plain SQL, bypassing MailIndex. Because full-text rows pair with
        // messages.id, the same text must follow the row to its new box.
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT OR IGNORE INTO boxes(name) VALUES('trash');"
                               "UPDATE messages SET box = (SELECT id FROM boxes WHERE name = 'trash') "
                               "WHERE file = 'm5.eml'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    EXPECT_EQ(Found("회의"), "trash/m5.eml");
    EXPECT_EQ(Found("box:in 회의"), "");
    EXPECT_EQ(Found("box:trash 회의"), "trash/m5.eml");

    EXPECT_EQ(Strays(), "0 0");
    // A rebuild gives the same answers.
    ASSERT_TRUE(index_->Rebuild());
    EXPECT_EQ(Strays(), "0 0");
    EXPECT_EQ(Found("회의"), "trash/m5.eml");
    EXPECT_EQ(Found("請求書"), "out/m3.eml");
}

TEST_F(SearchTest, ADatabaseOfTheVersionBeforeGainsItsTextAndKeepsItsFlags) {
    // The seen flag is set, then the index is closed so the schema can be cut back from outside.
    ASSERT_TRUE(index_->MarkSeen("in", "m2.eml"));
    index_.reset();
    // Made as the version before left it: no full-text table, no trigger.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(user_.File(kIndexFileName).c_str(), &db), SQLITE_OK);
        ASSERT_TRUE(RegisterTokenizer(db));
        // Dropping the trigger, both full-text tables and the search index, and setting
        // user_version to 2, leaves only the message tables. Reopening must build the text from
        // them.
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP TRIGGER messages_fulltext_removed; DROP TABLE fulltext; "
                               "DROP TABLE fulltext_pending; DROP INDEX messages_search; PRAGMA user_version=2",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::string error;
    index_ = MailIndex::Open(user_.Path(), &error);
    ASSERT_TRUE(index_) << error;
    EXPECT_EQ(Found("会議"), "in/m1.eml in/m2.eml in/m5.eml");
    EXPECT_EQ(Found("請求書"), "in/m1.eml out/m3.eml");
    EXPECT_EQ(Strays(), "0 0");
    const std::optional<MessageRow> row = index_->Find("in", "m2.eml");
    ASSERT_TRUE(row);
    // The seen flag set before the cut-back must survive the reopen.
    EXPECT_TRUE(row->seen);
    // Nothing was moved aside.
    for (const auto& e : fs::directory_iterator(user_.Path()))
        EXPECT_EQ(e.path().filename().string().find(".broken"), std::string::npos) << e.path();
    // Removals after the upgrade reach the text.
    fs::remove(user_.File("in/m1.eml"));
    // The removal path must also work on the reopened schema, leaving no stray text for m1.
    ASSERT_TRUE(index_->Remove("in", "m1.eml"));
    EXPECT_EQ(Found("定例会議"), "");
    EXPECT_EQ(Strays(), "0 0");
}

TEST_F(SearchTest, ADatabaseWithoutTheSearchOrderIndexGainsIt) {
    index_.reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(user_.File(kIndexFileName).c_str(), &db), SQLITE_OK);
        // Only the search-order index is missing, at user_version 3. Opening must succeed and give
        // the same answers.
        ASSERT_EQ(sqlite3_exec(db, "DROP INDEX messages_search; PRAGMA user_version=3", nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::string error;
    index_ = MailIndex::Open(user_.Path(), &error);
    ASSERT_TRUE(index_) << error;
    EXPECT_EQ(Found("会議"), "in/m1.eml in/m2.eml in/m5.eml");
    EXPECT_EQ(Strays(), "0 0");
}

TEST(TokenizerTest, PreparedTextAndItsTokens) {
    struct Case {
        const char* text;
        const char* prepared;
        const char* tokens;  // document tokens, "~" before one at the position before
    };
    // Each case shows PrepareIndexText output and its document tokens. A line break inside a CJK
    // run vanishes but becomes a space next to Latin text. Full-width Latin becomes half-width and
    // half-width kana becomes full-width. Tokens are lowercased, with ß folded to ss. Hyphens,
    // controls and the middle dot split words. One-character runs get no colocated copy, and
    // invalid bytes leave nothing.
    const Case cases[] = {
        {"会議", "会議", "会議 ~議"},
        {"会", "会", "会"},
        {"定例会議", "定例会議", "定例 例会 会議 ~議"},
        {"会\r\n  議", "会議", "会議 ~議"},
        {"abc\n会議", "abc 会議", "abc 会議 ~議"},
        {"会\nabc", "会 abc", "会 abc"},
        {"ＡＢＣ　ｶﾞｯｺｳ", "ABC ガッコウ", "abc ガッ ッコ コウ ~ウ"},
        {"Straße ÉCOLE", "Straße ÉCOLE", "strasse école"},
        {"e-mail\x01x\x7fy", "e-mail x y", "e mail x y"},
        {"ー・ー", "ー・ー", "ー ー"},
        {"\xff\xfe", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string prepared = PrepareIndexText(c.text);
        EXPECT_EQ(prepared, c.prepared);
        std::string tokens;
        Tokenize(prepared, TokenMode::kDocument, [&](const Token& t) {
            if (!tokens.empty()) tokens += ' ';
            if (t.colocated) tokens += '~';
            tokens += t.text;
            // Token end offsets must stay within the prepared text.
            EXPECT_LE(t.end, prepared.size());
            return true;
        });
        EXPECT_EQ(tokens, c.tokens);
    }
    // Cut at a character boundary.
    EXPECT_EQ(PrepareIndexText("会議会議", 7), "会議");
}

}  // namespace
}  // namespace kovax::mailindex
