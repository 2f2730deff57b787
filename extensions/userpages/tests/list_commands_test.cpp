// A box in pages, the boxes and the marks of a message, through the bridge
// against a throwaway installation with a real message index.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/extension_abi.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/userpages/list_page.h"
#include "extensions/userpages/tests/user_pages_fixture.h"

namespace kovax::userpages {
namespace {

constexpr char kNoData[] = "<HTML><BODY bgcolor=\"#FFFFFF\"><H1>No Data</H1></BODY></HTML>";

// Lists as plain lines, so a test reads the rows in their order.
constexpr char kListTemplate[] =
    "{{BOXNAME}} total={{TOTAL}} unread={{UNREADCOUNT}} page={{PAGE}}/{{PAGES}} sort={{SORT}} order={{ORDER}}\n"
    "<!--row-->\n"
    "{{SUBJECT}}|{{STATE}}|{{DEPTH}}|{{FILE}}\n"
    "<!--/row-->\n";
// One line per box, unread count before total, so "in 3/4" means four messages with one of them
// read.
constexpr char kBoxesTemplate[] = "<!--row-->\n{{BOXNAME}} {{UNREADCOUNT}}/{{TOTAL}}\n<!--/row-->\n";

// 2026-12-14 05:30:00 UTC.
int64_t FixedNow() { return 1797226200; }

// A stored message and the page the box build would have written for it.
struct Mail {
    // File name without extension, shared by the .eml and the .htm; its leading digits are the
    // timestamp part of the name.
    std::string stem;
    std::string subject;
    std::string from;
    std::string date;
    std::string messageId;
    std::string inReplyTo;
    // StoreMany sets this to 10 + i, so sorting by size follows the message index.
    size_t bodyBytes = 10;
};

class ListCommandsTest : public UserPagesFixture {
protected:
    void SetUp() override {
        // addressbook is a directory of the user, yet the tests expect it never to be treated as a
        // mail box.
        userDir = install.MakeUser("Taro", {"in", "out", "addressbook"});
        TestInstallation::Write(JoinPath(userDir, "list.htm"), kListTemplate);
        TestInstallation::Write(JoinPath(userDir, "boxes.htm"), kBoxesTemplate);
        // A file that is not a message, which mark requests naming it must refuse.
        TestInstallation::Write(JoinPath(userDir, "password.dat"), "must never be served");
        // Short waits, because two tests hold the user's lock while a request runs.
        options.lockWait = std::chrono::milliseconds(200);
        options.markSeenWait = std::chrono::milliseconds(200);
        // A fixed clock keeps every page independent of when the test runs.
        options.now = &FixedNow;
    }

    void Store(const Mail& mail, const char* box = "in") {
        std::ostringstream text;
        // Headers end in CRLF; Message-ID is wrapped in angle brackets, as the threading headers
        // expect.
        text << "From: " << mail.from << "\r\nTo: taro@example.jp\r\nSubject: " << mail.subject
             << "\r\nDate: " << mail.date << "\r\nMessage-ID: <" << mail.messageId << ">\r\n";
        // Only replies carry In-Reply-To, and the threading test builds its chains from it.
        if (!mail.inReplyTo.empty()) text << "In-Reply-To: <" << mail.inReplyTo << ">\r\n";
        // The empty line ends the headers, and the body of bodyBytes 'x' characters makes the file
        // grow with bodyBytes.
        text << "\r\n" << std::string(mail.bodyBytes, 'x') << "\r\n";
        TestInstallation::Write(JoinPath(JoinPath(userDir, box), mail.stem + ".eml"), text.str());
        // The .htm is what a MESSAGE request serves, and "<p>subject</p>" lets a test recognise
        // it.
        TestInstallation::Write(JoinPath(JoinPath(userDir, box), mail.stem + ".htm"), "<p>" + mail.subject + "</p>");
    }

    // `count` messages, one a day back from 2026-12-13 (the newest "m000"),
    // subjects running the other way, sizes growing with the number.
    void StoreMany(int count) {
        for (int i = 0; i < count; ++i) {
            char stem[64], subject[32], date[64];
            // For i = 0 this gives day 13 of month 12, for i = 12 day 1, and for i = 13 day 13 of
            // month 11, so dates fall strictly as i rises.
            const int day = 13 - i % 13, month = 12 - (i / 13) % 12;
            std::snprintf(stem, sizeof stem, "2026%02d%02d090000_m%03d@example.jp", month, day, i);
            // Subjects run backwards: with count 120, m000 gets s119 and m119 gets s000.
            std::snprintf(subject, sizeof subject, "s%03d", count - 1 - i);
            std::snprintf(date, sizeof date, "%d %s 2026 09:00:00 +0900", day,
                          (const char*[]){"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                                          "Dec"}[month - 1]);
            Store({stem, subject, "Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.jp>",
                   std::string("Sun, ") + date, "m" + std::to_string(i) + "@example.jp", "", size_t(10 + i)});
        }
    }

    // The page's first line and its rows.
    struct Listing {
        std::string head;
        std::vector<std::string> subjects;
        std::vector<std::string> rows;
    };
    Listing List(const std::string& params) {
        const FakeRequest response = Get("TYPE=LIST&USER=taro&" + params);
        // The status is checked for every listing, with the parameters printed on failure.
        EXPECT_EQ(last, KOVAX_STATUS_SUCCESS) << params;
        Listing listing;
        std::istringstream in(response.written);
        // The first line is the template's head; every later line is one row.
        std::getline(in, listing.head);
        for (std::string line; std::getline(in, line);) {
            listing.rows.push_back(line);
            // The subject is the row text before the first '|'.
            listing.subjects.push_back(line.substr(0, line.find('|')));
        }
        return listing;
    }
};

TEST_F(ListCommandsTest, PagesNewestFirstAndAtTheirEdges) {
    // With 120 messages and 50 rows a page there are 3 pages: m000..m049 (s119..s070), m050..m099
    // (s069..s020) and m100..m119 (s019..s000). Out-of-range pages clamp to 3, unreadable ones
    // fall back to 1, and an unknown sort or order falls back to date descending. Size sorts
    // largest first, so m119 (s000) leads.
    StoreMany(120);
    struct Case {
        std::string params;
        std::string head;
        size_t rows;
        std::string first, lastRow;
    } cases[] = {
        {"BOX=in", "in total=120 unread=120 page=1/3 sort=date order=desc", 50, "s119", "s070"},
        {"BOX=IN&PAGE=2", "in total=120 unread=120 page=2/3 sort=date order=desc", 50, "s069", "s020"},
        {"BOX=in&PAGE=3", "in total=120 unread=120 page=3/3 sort=date order=desc", 20, "s019", "s000"},
        // Past the end, not a number, absurd: a sound page all the same.
        {"BOX=in&PAGE=4", "in total=120 unread=120 page=3/3 sort=date order=desc", 20, "s019", "s000"},
        {"BOX=in&PAGE=99999999999999999999999", "in total=120 unread=120 page=3/3 sort=date order=desc", 20, "s019",
         "s000"},
        {"BOX=in&PAGE=x", "in total=120 unread=120 page=1/3 sort=date order=desc", 50, "s119", "s070"},
        {"BOX=in&PAGE=-1", "in total=120 unread=120 page=1/3 sort=date order=desc", 50, "s119", "s070"},
        {"BOX=in&SORT=nonsense&ORDER=up", "in total=120 unread=120 page=1/3 sort=date order=desc", 50, "s119", "s070"},
        {"BOX=in&ORDER=asc", "in total=120 unread=120 page=1/3 sort=date order=asc", 50, "s000", "s049"},
        {"BOX=in&SORT=subject", "in total=120 unread=120 page=1/3 sort=subject order=asc", 50, "s000", "s049"},
        {"BOX=in&SORT=subject&ORDER=desc&PAGE=3", "in total=120 unread=120 page=3/3 sort=subject order=desc", 20,
         "s019", "s000"},
        {"BOX=in&SORT=size&PAGE=1", "in total=120 unread=120 page=1/3 sort=size order=desc", 50, "s000", "s049"},
    };
    // Each case checks the head, the row count, and the first and last subjects.
    for (const Case& c : cases) {
        const Listing listing = List(c.params);
        EXPECT_EQ(listing.head, c.head) << c.params;
        ASSERT_EQ(listing.rows.size(), c.rows) << c.params;
        EXPECT_EQ(listing.subjects.front(), c.first) << c.params;
        EXPECT_EQ(listing.subjects.back(), c.lastRow) << c.params;
    }
    // Pages meet without a gap or an overlap.
    std::vector<std::string> all;
    // Sorting by sender across all three pages must yield each of the 120 subjects exactly once.
    for (int page = 1; page <= 3; ++page) {
        const Listing listing = List("BOX=in&SORT=from&PAGE=" + std::to_string(page));
        all.insert(all.end(), listing.subjects.begin(), listing.subjects.end());
    }
    std::sort(all.begin(), all.end());
    // After sorting, any duplicate would make unique stop short of the end.
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 120u);
}

TEST_F(ListCommandsTest, PageSizeIsTheUsersSetting) {
    StoreMany(25);
    // The user's settings file sets the page size, replacing the default of 50.
    TestInstallation::Write(JoinPath(userDir, kListSettingsFile), "[LIST]\nPAGESIZE=10\n");
    // 25 messages at 10 a page give 10, 10 and 5 rows.
    EXPECT_EQ(List("BOX=in&PAGE=3").rows.size(), 5u);
    EXPECT_EQ(List("BOX=in").head, "in total=25 unread=25 page=1/3 sort=date order=desc");
}

TEST_F(ListCommandsTest, ListSettingsAreSavedOnlyByAPostWithSoundValues) {
    StoreMany(25);
    const std::string path = JoinPath(userDir, kListSettingsFile);
    // A GET must not save settings: it gets 405 and no file is written.
    EXPECT_EQ(Get("TYPE=LISTSETTINGS&USER=taro&BOX=in&PAGESIZE=10&TIMEZONE=%2B01:00").statusCode, 405u);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Each of these is refused and writes nothing: page size 5, a named zone instead of an offset,
    // a missing field, and a CR LF in the value.
    for (const char* bad : {"PAGESIZE=5&TIMEZONE=%2B09:00", "PAGESIZE=10&TIMEZONE=Asia%2FTokyo", "PAGESIZE=10",
                            "TIMEZONE=%2B09:00", "PAGESIZE=10%0D%0A[X]&TIMEZONE=%2B09:00"}) {
        EXPECT_EQ(Post(std::string("TYPE=LISTSETTINGS&USER=taro&BOX=in&") + bad).written, kFailed) << bad;
        EXPECT_FALSE(std::filesystem::exists(path)) << bad;
    }
    const FakeRequest saved = Post("TYPE=LISTSETTINGS&USER=taro&BOX=in&PAGESIZE=10&TIMEZONE=-05:00&SORT=subject");
    // The redirect keeps SORT=subject with its default ascending order and THREADS=0.
    EXPECT_EQ(saved.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=subject&ORDER=asc&THREADS=0");
    EXPECT_EQ(ReadListSettings(userDir).pageSize, 10);
    // An offset of -05:00 is stored as -5 × 60 = -300 minutes.
    EXPECT_EQ(ReadListSettings(userDir).utcOffsetMinutes, -300);
    // SORT is carried only into the redirect; a later plain listing still sorts by date.
    EXPECT_EQ(List("BOX=in").head, "in total=25 unread=25 page=1/3 sort=date order=desc");
}

TEST_F(ListCommandsTest, BoxesThatAreNoneOfTheUsersGetTheNoDataPage) {
    StoreMany(3);
    // An existing directory beside the user's, so "../x" points at something real.
    std::filesystem::create_directories(JoinPath(install.DataDir(), "x"));
    for (const char* box : {"", "..", "../x", "..%2Fx", "%2Fetc", "addressbook", "ADDRESSBOOK", "nobox", ".mailindex.db",
                            "in%2F..%2F..", "in%2F", "in%5C", "c:in"}) {
        const FakeRequest response = Get(std::string("TYPE=LIST&USER=taro&BOX=") + box);
        // A refused box is still a successful request; only the body tells it apart.
        EXPECT_EQ(last, KOVAX_STATUS_SUCCESS) << box;
        EXPECT_EQ(response.written, kNoData) << box;
    }
}

TEST_F(ListCommandsTest, OpeningAMessageMarksItSeen) {
    StoreMany(3);
    const std::string page = "20261213090000_m000@example.jp.htm";
    // m000 is the newest and holds subject s002; the row shows state, depth 0 and the page file.
    EXPECT_EQ(List("BOX=in").rows.front(), "s002|unread|0|" + page);
    // A page that is not shown marks nothing.
    Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=20261213090000_m000@example.jp.eml");
    EXPECT_EQ(List("BOX=in").head, "in total=3 unread=3 page=1/1 sort=date order=desc");

    // BOX=IN is matched regardless of case, and the .htm is served as stored.
    const FakeRequest shown = Get("TYPE=MESSAGE&USER=taro&BOX=IN&FILE=" + page);
    EXPECT_EQ(shown.written, "<p>s002</p>");
    const Listing listing = List("BOX=in");
    EXPECT_EQ(listing.head, "in total=3 unread=2 page=1/1 sort=date order=desc");
    EXPECT_EQ(listing.rows.front(), "s002|read|0|" + page);

    // While another request holds the user's lock the page is shown all the same.
    {
        // While this lock is held, the message is still served but its mark is not recorded.
        UserLock held(userDir);
        const FakeRequest busy = Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=20261212090000_m001@example.jp.htm");
        EXPECT_EQ(busy.written, "<p>s001</p>");
    }
    // Unread stays at 2, so m001 was not marked read.
    EXPECT_EQ(List("BOX=in").head, "in total=3 unread=2 page=1/1 sort=date order=desc");
}

TEST_F(ListCommandsTest, MarksArePostsThatComeBackToTheList) {
    StoreMany(60);
    const std::string file = "20261213090000_m000@example.jp.htm";
    const std::string back = "&PAGE=1&SORT=subject&ORDER=desc&THREADS=0";

    // A link never changes a mark.
    for (const char* type : {"FLAG", "UNFLAG", "MARKUNREAD"}) {
        const FakeRequest linked = Get(std::string("TYPE=") + type + "&USER=taro&BOX=in&FILE=" + file);
        EXPECT_EQ(linked.statusCode, 405u) << type;
    }
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|unread|0|" + file);

    // The trailing PAGE, SORT, ORDER and THREADS say where the list was.
    const FakeRequest flagged = Post("TYPE=FLAG&USER=taro&BOX=IN&FILE=" + file + back);
    // The box comes back in lower case, followed by the same list position.
    EXPECT_EQ(flagged.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=subject&ORDER=desc&THREADS=0");
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|unread flagged|0|" + file);

    // Opening the page marks it read and keeps the flag.
    Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=" + file);
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|read flagged|0|" + file);
    // Where the list was is where it comes back to, with only checked values.
    const FakeRequest unread =
        Post("TYPE=MARKUNREAD&USER=taro&BOX=in&FILE=" + file + "&PAGE=2&SORT=%0D%0ALocation:x&THREADS=1");
    // The injected SORT is dropped for date, ORDER defaults to desc, and PAGE=2 and THREADS=1 pass
    // through.
    EXPECT_EQ(unread.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=2&SORT=date&ORDER=desc&THREADS=1");
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|unread flagged|0|" + file);
    // Without position parameters the mark still applies.
    Post("TYPE=UNFLAG&USER=taro&BOX=in&FILE=" + file);
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|unread|0|" + file);

    // Names that are no message of the box, and a busy lock, change nothing.
    for (const std::string& bad : std::vector<std::string>{"BOX=in&FILE=..%2Fpassword.dat", "BOX=in&FILE=summary.htm", "BOX=in&FILE=nothere.htm",
                                  "BOX=in&FILE=20261213090000_m000@example.jp.eml", "BOX=in", "BOX=..&FILE=" + file,
                                  "BOX=addressbook&FILE=" + file, "FILE=" + file}) {
        const FakeRequest refused = Post("TYPE=FLAG&USER=taro&" + bad);
        EXPECT_EQ(refused.written, kFailed) << bad;
        // A refusal writes kFailed and sets no redirect.
        EXPECT_EQ(refused.redirect, "") << bad;
    }
    {
        // With the lock held, the flag post fails instead of waiting it out.
        UserLock held(userDir);
        EXPECT_EQ(Post("TYPE=FLAG&USER=taro&BOX=in&FILE=" + file).written, kFailed);
    }
    EXPECT_EQ(List("BOX=in").rows.front(), "s059|unread|0|" + file);
}

TEST_F(ListCommandsTest, ThreadsGroupRepliesUnderWhatTheyAnswer) {
    // Plan is answered by Re: Plan, which is answered by Re: Re: Plan; Other stands alone.
    Store({"20261201090000_root@example.jp", "Plan", "A <a@example.jp>", "Tue, 1 Dec 2026 09:00:00 +0900",
           "root@example.jp", ""});
    Store({"20261202090000_other@example.jp", "Other", "B <b@example.jp>", "Wed, 2 Dec 2026 09:00:00 +0900",
           "other@example.jp", ""});
    Store({"20261203090000_reply@example.jp", "Re: Plan", "B <b@example.jp>", "Thu, 3 Dec 2026 09:00:00 +0900",
           "reply@example.jp", "root@example.jp"});
    Store({"20261204090000_reply2@example.jp", "Re: Re: Plan", "A <a@example.jp>", "Fri, 4 Dec 2026 09:00:00 +0900",
           "reply2@example.jp", "reply@example.jp"});
    const Listing flat = List("BOX=in");
    // Flat listing: newest date first.
    EXPECT_EQ(flat.subjects, (std::vector<std::string>{"Re: Re: Plan", "Re: Plan", "Other", "Plan"}));
    // The Plan thread's newest message (Dec 4) is newer than Other (Dec 2), so the thread comes
    // first.
    const Listing threaded = List("BOX=in&THREADS=1");
    ASSERT_EQ(threaded.rows.size(), 4u);
    // The thread's newest message places it; within it, replies follow what they answer.
    EXPECT_EQ(threaded.subjects, (std::vector<std::string>{"Plan", "Re: Plan", "Re: Re: Plan", "Other"}));
    // rfind drops the FILE column, leaving subject, state and depth.
    EXPECT_EQ(threaded.rows[0].substr(0, threaded.rows[0].rfind('|')), "Plan|unread|0");
    EXPECT_EQ(threaded.rows[1].substr(0, threaded.rows[1].rfind('|')), "Re: Plan|unread|1");
    EXPECT_EQ(threaded.rows[2].substr(0, threaded.rows[2].rfind('|')), "Re: Re: Plan|unread|2");
    EXPECT_EQ(threaded.rows[3].substr(0, threaded.rows[3].rfind('|')), "Other|unread|0");
}

TEST_F(ListCommandsTest, MailTextIsEscapedAndShownInShiftJis) {
    // "=?UTF-8?B?...?=" is "会議 <script>" and a character Shift-JIS lacks.
    Store({"20261210090000_x@example.jp", "=?UTF-8?B?5Lya6K2wIDxzY3JpcHQ+IPCfmIA=?=", "\"<b>\" <b@example.jp>",
           "Thu, 10 Dec 2026 09:00:00 +0900", "x@example.jp", ""});
    const FakeRequest response = Get("TYPE=LIST&USER=taro&BOX=in");
    // The raw tag from the decoded subject must not appear anywhere in the page.
    EXPECT_EQ(response.written.find("<script>"), std::string::npos) << response.written;
    // The leading characters appear as Shift-JIS bytes, the brackets as entities, and the
    // character Shift-JIS lacks as a hexadecimal character reference.
    EXPECT_NE(response.written.find("\x89\xef\x8b\x63 &lt;script&gt; &#x1F600;|unread"), std::string::npos)
        << response.written;
}

TEST_F(ListCommandsTest, BoxesWithTheirCounts) {
    StoreMany(4);
    // The second argument stores this message in the out box.
    Store({"20261201090000_sent@example.jp", "Sent", "Taro <taro@example.jp>", "Tue, 1 Dec 2026 09:00:00 +0900",
           "sent@example.jp", ""},
          "out");
    // Opening one of the four in-box messages leaves 3 unread.
    Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=20261213090000_m000@example.jp.htm");
    const FakeRequest response = Get("TYPE=BOXES&USER=taro");
    EXPECT_EQ(last, KOVAX_STATUS_SUCCESS);
    // The built-in boxes are there before their directories are.
    EXPECT_EQ(response.written, "in 3/4\nout 1/1\ndraft 0/0\ntrash 0/0\n");

    // Without its template the boxes page fails instead of falling back.
    std::filesystem::remove(JoinPath(userDir, "boxes.htm"));
    EXPECT_EQ(Get("TYPE=BOXES&USER=taro").written, kFailed);
    std::filesystem::remove(JoinPath(userDir, "list.htm"));
    EXPECT_EQ(Get("TYPE=LIST&USER=taro&BOX=in").written, kFailed);
}

TEST_F(ListCommandsTest, TwoRequestsOfOneUserAtOnce) {
    StoreMany(80);
    const std::string file = "20261213090000_m000@example.jp.htm";
    std::string page;
    // This thread reads page 2 ten times while the main thread posts marks.
    std::thread reader([&] {
        // The reader uses its own SharedConfig instead of sharing the fixture's.
        SharedConfig own;
        for (int i = 0; i < 10; ++i) {
            FakeRequest request = FakeRequest::Get("TYPE=LIST&USER=taro&BOX=in&PAGE=2");
            request.remoteUser = "taro";
            install.Run(request, [&](bridge::HandlerContext& r, int32_t& headerLength) {
                return HandleUserPages(r, headerLength, own, options);
            });
            page = request.written;
        }
    });
    // Even i flags and odd i unflags; i = 9 is an UNFLAG, so the message ends unflagged.
    for (int i = 0; i < 10; ++i) Post(std::string("TYPE=") + (i % 2 ? "UNFLAG" : "FLAG") + "&USER=taro&BOX=in&FILE=" + file);
    reader.join();
    // page holds the reader's last reply: 80 messages make 2 pages, and flags leave unread at 80.
    EXPECT_EQ(page.substr(0, page.find('\n')), "in total=80 unread=80 page=2/2 sort=date order=desc");
    // After all the posts, m000 (s079) is unread and unflagged.
    EXPECT_EQ(List("BOX=in").rows.front(), "s079|unread|0|" + file);
}

}  // namespace
}  // namespace kovax::userpages
