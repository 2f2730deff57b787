/*
 * Drives MailIndex against a real user directory under a temporary directory, storing .eml files
 * the way box writers do and opening the index on that directory. The tests check listing, sort
 * keys, paging, threads, flags, box counts, box and file name checks, direct Add and Remove, and
 * that deleting, corrupting or killing the database mid-update still yields rows matching the
 * files. A log sink installed in SetUp and removed in TearDown collects the index's log lines in a
 * global list, so tests can assert how many were written and what they say. Some tests read the
 * database directly through SQLite, bypassing the library.
 */
#include "mailindex/mail_index.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/counter_file.h"
#include "common/user_lock.h"
#include "platform/testing/scoped_temp_dir.h"

// Test mails name only the fields they are about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kovax::mailindex {
namespace {

using testing::ScopedTempDir;
namespace fs = std::filesystem;

// The index may log from any thread, such as the two threads of the concurrency test, so the list
// is guarded by this mutex.
std::mutex gLogMutex;
std::vector<std::string> gLog;

void CaptureLog(std::string_view line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.emplace_back(line);
}

struct Mail {
    std::string id;  // Message-ID without brackets; also names the file
    // Fills in both the Date header ("N Dec 2025") and the file name's day; it must stay between 1
    // and 99 for FileOf's padding.
    int day = 1;     // December 2025, 12:00 UTC
    std::string from = "Sender <sender@example.com>";
    std::string subject = "Hello";
    std::string inReplyTo;
    std::string references;
    std::string body = "text";
};

// Lines end in CRLF, the zone is always +0000, and Message-ID, In-Reply-To and References lines
// appear only when their field is non-empty, so a test can leave a message without an id or a
// parent.
std::string MailText(const Mail& m) {
    std::string text = "From: " + m.from + "\r\nTo: you@example.jp\r\nSubject: " + m.subject +
                       "\r\nDate: Mon, " + std::to_string(m.day) + " Dec 2025 12:00:00 +0000\r\n";
    if (!m.id.empty()) text += "Message-ID: <" + m.id + ">\r\n";
    if (!m.inReplyTo.empty()) text += "In-Reply-To: <" + m.inReplyTo + ">\r\n";
    if (!m.references.empty()) text += "References: " + m.references + "\r\n";
    return text + "\r\n" + m.body + "\r\n";
}

std::string FileOf(const Mail& m) {
    // Pads the day to two digits: day 7 gives "107", then "07", so the file is "20251207_m7.eml".
    return "202512" + std::to_string(100 + m.day).substr(1) + "_" + m.id + ".eml";
}

// As the box writers store: complete under a hidden name, then renamed into place.
void StoreFile(const std::string& dir, const std::string& name, const std::string& text) {
    // A name starting with a dot is never a row of the box (see the ".pop3_" file in the reconcile
    // test), so a listing that runs during the write cannot pick up a half-written message; the
    // rename makes it appear whole.
    const std::string temp = dir + "/.store_" + name;
    testing::WriteWholeFile(temp, text);
    fs::rename(temp, dir + "/" + name);
}

std::vector<std::string> Files(const ListResult& r) {
    std::vector<std::string> files;
    // Drops the nine-character "YYYYMMDD_" prefix, so "20251207_m7.eml" becomes "m7.eml".
    for (const MessageRow& row : r.rows) files.push_back(row.file.substr(r.rows.empty() ? 0 : 9));
    return files;
}

class MailIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink is installed before the log is cleared, so nothing logged by an earlier test
        // remains.
        SetLogSink(&CaptureLog);
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
        // Only in and out exist in every test; tests create other boxes themselves.
        fs::create_directories(user_.File("in"));
        fs::create_directories(user_.File("out"));
    }
    void TearDown() override { SetLogSink(nullptr); }

    std::string Box(const std::string& box) const { return user_.File(box); }
    std::string Store(const std::string& box, const Mail& m) {
        const std::string name = FileOf(m);
        StoreFile(Box(box), name, MailText(m));
        return name;
    }
    std::unique_ptr<MailIndex> Open() {
        std::string error;
        std::unique_ptr<MailIndex> index = MailIndex::Open(user_.Path(), &error);
        // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
        // value; on failure the caller gets null.
        EXPECT_TRUE(index) << error;
        return index;
    }
    ListResult List(MailIndex& index, const std::string& box, ListOptions options = {}) {
        ListResult r;
        EXPECT_TRUE(index.List(box, options, r)) << index.LastError();
        return r;
    }
    ListResult All(MailIndex& index, const std::string& box, bool threads = false) {
        ListOptions o;
        // The largest page size puts every row of these small boxes on one page.
        o.pageSize = kMaxPageSize;
        o.threads = threads;
        return List(index, box, o);
    }
    std::string DbPath() const { return user_.File(kIndexFileName); }
    // Sets the modification time of `dir` a minute back.
    static void SetBack(const std::string& dir) {
        struct timespec times[2];
        // Access and modification times are both set to now minus 60 seconds, out of the window in
        // which a listing distrusts a freshly changed box.
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 60;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
    // The change mark the index holds for `box`, read past the library.
    std::string StoredMark(const std::string& box) {
        sqlite3* db = nullptr;
        // "(none)" tells a missing row or unreadable database apart from a stored empty mark.
        std::string mark = "(none)";
        if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "SELECT mark FROM boxes WHERE name = ?1", -1, &s, nullptr);
            sqlite3_bind_text(s, 1, box.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) mark = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return mark;
    }
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return gLog;
    }

    ScopedTempDir user_;
};

TEST_F(MailIndexTest, ListsPagesNewestFirstWithCountsAndClampsThePage) {
    for (int day = 1; day <= 7; ++day) Store("in", {.id = "m" + std::to_string(day), .day = day});
    auto index = Open();
    ListOptions o;
    o.pageSize = 3;
    ListResult r = List(*index, "in", o);
    // Seven messages at three per page make pages = ceil(7 / 3) = 3, with the last page holding
    // only m1.
    EXPECT_EQ(r.total, 7);
    EXPECT_EQ(r.unread, 7);
    EXPECT_EQ(r.pages, 3);
    EXPECT_EQ(r.page, 1);
    EXPECT_EQ(Files(r), (std::vector<std::string>{"m7.eml", "m6.eml", "m5.eml"}));
    // The page name is the file name with ".htm" in place of ".eml".
    EXPECT_EQ(r.rows[0].page, "20251207_m7.htm");
    EXPECT_EQ(r.rows[0].box, "in");

    struct Case {
        int page;
        int shown;
        std::vector<std::string> files;
    };
    // Page 99 clamps to the last page (3) and pages 0 and -5 to the first, so no page request ever
    // comes back empty while there are rows.
    for (const Case& c : {Case{3, 3, {"m1.eml"}}, Case{99, 3, {"m1.eml"}}, Case{0, 1, {"m7.eml", "m6.eml", "m5.eml"}},
                          Case{-5, 1, {"m7.eml", "m6.eml", "m5.eml"}}, Case{2, 2, {"m4.eml", "m3.eml", "m2.eml"}}}) {
        SCOPED_TRACE(c.page);
        o.page = c.page;
        r = List(*index, "in", o);
        EXPECT_EQ(r.page, c.shown);
        EXPECT_EQ(Files(r), c.files);
    }
    // Oldest first; a page size out of range is brought back into it.
    o = {};
    o.descending = false;
    o.pageSize = 0;
    r = List(*index, "in", o);
    // All seven rows arrive, so a page size of 0 is not taken as 1 but as a size that holds them
    // all.
    EXPECT_EQ(r.rows.size(), 7u);
    EXPECT_EQ(r.rows.front().file, "20251201_m1.eml");

    // A box with no messages, and one that does not exist, list empty.
    r = List(*index, "out");
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.pages, 1);
    EXPECT_TRUE(r.rows.empty());
    // An unknown but valid box name is no error: List succeeds with an empty result.
    r = List(*index, "nothere");
    EXPECT_EQ(r.total, 0);
}

TEST_F(MailIndexTest, SortsByEveryKeyAndPagesCoverEveryRowOnce) {
    // Equal keys on purpose: ties must still page without repeats or gaps.
    Store("in", {.id = "a", .day = 3, .from = "Bob <b@x>", .subject = "Re: beta", .body = std::string(300, 'x')});
    Store("in", {.id = "b", .day = 1, .from = "alice <a@x>", .subject = "Alpha", .body = "x"});
    Store("in", {.id = "c", .day = 2, .from = "c@x", .subject = "gamma", .body = std::string(200, 'x')});
    Store("in", {.id = "d", .day = 2, .from = "Bob <b@x>", .subject = "beta", .body = std::string(100, 'x')});
    // The From name is an encoded word; it sorts after the ASCII names once decoded to UTF-8.
    Store("in", {.id = "e", .day = 2, .from = "=?UTF-8?B?5bGx55Sw?= <y@x>", .subject = "[ml] alpha", .body = "x"});
    auto index = Open();
    struct Case {
        SortKey sort;
        bool descending;
        std::vector<std::string> files;
    };
    // Size is the file's size, so e's longer From header puts it above b although both bodies are
    // "x".
    const Case cases[] = {
        {SortKey::kDate, true, {"a", "e", "d", "c", "b"}},
        {SortKey::kDate, false, {"b", "c", "d", "e", "a"}},
        // Names without case, the address when there is no name; UTF-8 after ASCII.
        {SortKey::kFrom, false, {"b", "d", "a", "c", "e"}},
        {SortKey::kFrom, true, {"e", "c", "a", "d", "b"}},
        // Subjects without reply marks and list tags.
        {SortKey::kSubject, false, {"b", "e", "d", "a", "c"}},
        {SortKey::kSize, true, {"a", "c", "d", "e", "b"}},
    };
    for (const Case& c : cases) {
        // Encodes the sort key and direction in one number so a failure names its case.
        SCOPED_TRACE(static_cast<int>(c.sort) * 2 + c.descending);
        for (const int pageSize : {1, 2, 5}) {
            std::vector<std::string> seen;
            ListOptions o;
            o.sort = c.sort;
            o.descending = c.descending;
            o.pageSize = pageSize;
            // The first listing only learns the page count for the loop below.
            ListResult r = List(*index, "in", o);
            for (o.page = 1; o.page <= r.pages; ++o.page) {
                r = List(*index, "in", o);
                for (const MessageRow& row : r.rows) seen.push_back(row.messageId);
            }
            // Concatenating every page must give the full order for page sizes 1, 2 and 5, so ties
            // such as d and a by sender, or e and b by size, never repeat or vanish across page
            // boundaries.
            EXPECT_EQ(seen, c.files) << "page size " << pageSize;
        }
    }
}

TEST_F(MailIndexTest, ReconcilesFilesAddedAndRemovedBehindItsBack) {
    const std::string a = Store("in", {.id = "a", .day = 1});
    Store("in", {.id = "b", .day = 2});
    auto index = Open();
    EXPECT_EQ(List(*index, "in").total, 2);

    // The index is not told: the next List must find a removed and two added files by itself.
    fs::remove(Box("in") + "/" + a);
    Store("in", {.id = "c", .day = 3});
    Store("in", {.id = "d", .day = 4});
    // Files that are no messages of the box never become rows.
    testing::WriteWholeFile(Box("in") + "/summary.htm", "<html>");
    testing::WriteWholeFile(Box("in") + "/.pop3_a1B2c3", MailText({.id = "tmp"}));
    fs::create_directories(Box("in") + "/dir.eml");
    ListResult r = List(*index, "in");
    EXPECT_EQ(Files(r), (std::vector<std::string>{"d.eml", "c.eml", "b.eml"}));
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(r.unread, 3);

    // A file name in another case is still the box's message (the box build
    // lists "*.eml" without regard to case).
    testing::WriteWholeFile(Box("in") + "/20251205_E.EML", MailText({.id = "e", .day = 5}));
    // Found without an Add, through the directory, despite the upper-case extension.
    EXPECT_TRUE(index->Find("in", "20251205_E.EML"));

    // The whole box gone: no rows, no box.
    fs::remove_all(Box("in"));
    EXPECT_EQ(List(*index, "in").total, 0);
    std::vector<BoxCounts> boxes;
    ASSERT_TRUE(index->Boxes(boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].name, "out");
}

TEST_F(MailIndexTest, DeletingTheDatabaseAndListingAgainGivesTheSameRows) {
    // p's subject is ISO-2022-JP in a Base64 encoded word, exercising charset decoding on both
    // builds.
    Store("in", {.id = "p", .day = 1, .subject = "=?ISO-2022-JP?B?GyRCMnE1RBsoQg==?="});
    Store("in", {.id = "q", .day = 2, .subject = "Re: x", .inReplyTo = "p"});
    Store("in", {.id = "r", .day = 3, .references = "<p> <q>"});
    Store("out", {.id = "s", .day = 4});
    const auto snapshot = [&] {
        auto index = Open();
        std::vector<std::string> rows;
        for (const char* box : {"in", "out"}) {
            for (const bool threads : {false, true}) {
                for (const MessageRow& m : All(*index, box, threads).rows) {
                    rows.push_back(m.box + "|" + m.file + "|" + m.page + "|" + std::to_string(m.date) + "|" +
                                   std::to_string(m.zoneMinutes) + "|" + m.fromName + "|" + m.fromAddress + "|" +
                                   m.to + "|" + m.cc + "|" + m.subject + "|" + std::to_string(m.size) + "|" +
                                   std::to_string(m.attachments) + "|" + m.messageId + "|" + m.inReplyTo + "|" +
                                   m.references + "|" + std::to_string(m.depth));
                }
            }
        }
        return rows;
    };
    const std::vector<std::string> before = snapshot();
    // Three in-box rows and one out-box row, each listed once flat and once threaded.
    ASSERT_EQ(before.size(), 8u);
    // before[2] is p, the oldest in-box row in the default newest-first order, whose subject must
    // have been decoded to UTF-8.
    EXPECT_NE(before[2].find("会議"), std::string::npos);
    // The WAL and shared-memory files go too, so nothing of the old database survives and every
    // field must come back from the files alone.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(DbPath() + suffix);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MailIndexTest, FlagsAreKeptAndRebuildKeepsThemForMessagesStillThere) {
    const std::string a = Store("in", {.id = "a", .day = 1});
    const std::string b = Store("in", {.id = "b", .day = 2});
    const std::string c = Store("in", {.id = "c", .day = 3});
    auto index = Open();
    EXPECT_TRUE(index->MarkSeen("in", a));
    EXPECT_TRUE(index->SetFlag("in", a, Flag::kFlagged, true));
    EXPECT_TRUE(index->SetFlag("in", b, Flag::kAnswered, true));
    EXPECT_TRUE(index->SetFlag("in", c, Flag::kSeen, true));
    EXPECT_TRUE(index->SetFlag("in", c, Flag::kForwarded, true));
    // c ends up seen and forwarded, with seen cleared and then set twice, so unread counts only b:
    // 1.
    EXPECT_TRUE(index->SetFlag("in", c, Flag::kSeen, false));
    EXPECT_TRUE(index->MarkSeen("in", c));  // twice seen counts once
    EXPECT_TRUE(index->MarkSeen("in", c));
    // A file the box does not hold fails and leaves a message in LastError.
    EXPECT_FALSE(index->SetFlag("in", "nothere.eml", Flag::kSeen, true));
    EXPECT_FALSE(index->LastError().empty());
    ListResult r = List(*index, "in");
    EXPECT_EQ(r.unread, 1);

    fs::remove(Box("in") + "/" + c);
    ASSERT_TRUE(index->Rebuild()) << index->LastError();
    r = All(*index, "in");
    EXPECT_EQ(r.total, 2);
    EXPECT_EQ(r.unread, 1);
    ASSERT_EQ(r.rows.size(), 2u);
    // Newest first: b (day 2) before a (day 1).
    const MessageRow& rb = r.rows[0];
    const MessageRow& ra = r.rows[1];
    EXPECT_TRUE(ra.seen && ra.flagged && !ra.answered && !ra.forwarded);
    EXPECT_TRUE(!rb.seen && rb.answered && !rb.flagged && !rb.forwarded);
    // The message that went does not lend its flags to a new one of its name.
    Store("in", {.id = "c", .day = 3});
    const std::optional<MessageRow> again = index->Find("in", c);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->seen || again->forwarded);
}

TEST_F(MailIndexTest, CountsEachBoxAndSkipsWhatIsNoBox) {
    Store("in", {.id = "a", .day = 1});
    const std::string b = Store("in", {.id = "b", .day = 2});
    Store("out", {.id = "c", .day = 3});
    // addressbook, the hidden directory, a name with a dot and a plain file are no boxes; archive
    // is one although empty.
    fs::create_directories(user_.File("addressbook"));
    fs::create_directories(user_.File(".sent-pending"));
    fs::create_directories(user_.File("box.old"));
    testing::WriteWholeFile(user_.File("plainfile"), "x");
    fs::create_directories(user_.File("archive"));
    auto index = Open();
    EXPECT_TRUE(index->MarkSeen("in", b));
    std::vector<BoxCounts> boxes;
    ASSERT_TRUE(index->Boxes(boxes)) << index->LastError();
    ASSERT_EQ(boxes.size(), 3u);
    // Boxes come sorted by name.
    EXPECT_EQ(boxes[0].name, "archive");
    EXPECT_EQ(boxes[0].total, 0);
    EXPECT_EQ(boxes[1].name, "in");
    EXPECT_EQ(boxes[1].total, 2);
    EXPECT_EQ(boxes[1].unread, 1);
    EXPECT_EQ(boxes[2].name, "out");
    // c in out was never marked seen, so out has one unread.
    EXPECT_EQ(boxes[2].unread, 1);
}

TEST_F(MailIndexTest, NamesFromOutsideNeverLeaveTheUserTree) {
    Store("in", {.id = "a", .day = 1});
    testing::WriteWholeFile(user_.File("x.eml"), MailText({.id = "outside"}));
    fs::create_directories(user_.File("addressbook"));
    testing::WriteWholeFile(user_.File("addressbook/y.eml"), MailText({.id = "book"}));
    auto index = Open();
    ListResult r;
    // Empty, dot and path names, hidden names, addressbook in any case, a line break and a dot are
    // all refused as box names by List, Add and MarkSeen alike.
    for (const char* box : {"", ".", "..", "../in", "in/..", "in/", "/in", ".hidden", "addressbook", "AddressBook",
                            "a\nb", "a.b"}) {
        SCOPED_TRACE(box);
        EXPECT_FALSE(index->List(box, {}, r));
        EXPECT_FALSE(index->Add(box, {"x.eml"}));
        EXPECT_FALSE(index->MarkSeen(box, "x.eml"));
    }
    EXPECT_FALSE(index->MarkSeen("in", "../x.eml"));
    // Add itself succeeds, but it skips every name leading out of the box, hidden, or absent, so
    // the box still holds only a.
    EXPECT_TRUE(index->Add("in", {"../x.eml", "../../in/../x.eml", ".hidden.eml", "nothere.eml"}));
    EXPECT_EQ(List(*index, "in").total, 1);
    EXPECT_FALSE(index->Find("in", "../x.eml"));
}

TEST_F(MailIndexTest, WritersAddAndRemoveRowsDirectly) {
    auto index = Open();
    // A box changed a moment ago may change again unseen within the same time
    // stamp: a listing does not trust its mark then.
    ASSERT_EQ(utimensat(AT_FDCWD, Box("in").c_str(), nullptr, 0), 0);
    EXPECT_EQ(List(*index, "in").total, 0);
    EXPECT_EQ(StoredMark("in"), "");
    SetBack(Box("in"));
    EXPECT_EQ(List(*index, "in").total, 0);
    // A minute back, the listing trusts and stores the box's current mark.
    EXPECT_EQ(StoredMark("in"), BoxMarkOf(user_.Path(), "in").text);
    const BoxMark before = BoxMarkOf(user_.Path(), "in");
    EXPECT_FALSE(before.text.empty());
    const std::string a = Store("in", {.id = "a", .day = 1});
    const std::string b = Store("in", {.id = "b", .day = 2});
    // The duplicate a counts once; passing the mark taken before storing lets the index see that
    // nothing else changed the box in between.
    ASSERT_TRUE(index->Add("in", {a, b, a}, before)) << index->LastError();
    EXPECT_NE(BoxMarkOf(user_.Path(), "in").text, before.text);
    // The index had seen the box just before: it takes the box as current, so
    // the next listing does not look at the directory again.
    EXPECT_EQ(StoredMark("in"), BoxMarkOf(user_.Path(), "in").text);
    ListResult r = List(*index, "in");
    EXPECT_EQ(Files(r), (std::vector<std::string>{"b.eml", "a.eml"}));
    fs::remove(Box("in") + "/" + a);
    ASSERT_TRUE(index->Remove("in", a));
    // Removing a name that has no row is not a failure.
    EXPECT_TRUE(index->Remove("in", "never-there.eml"));
    EXPECT_EQ(List(*index, "in").total, 1);

    // The hook for writers: the index of a missing user is only a log line.
    NoteStored(user_.File("nouser"), "in", {"x.eml"});
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("in not updated"), std::string::npos);
    const std::string c = Store("in", {.id = "c", .day = 3});
    NoteStored(user_.Path(), "in", {c});
    // Called with no file names, for out; in lists b and c afterwards: 2.
    NoteStored(user_.Path(), "out");
    EXPECT_EQ(List(*index, "in").total, 2);
}

TEST_F(MailIndexTest, ThreadsGroupRepliesAndPlaceEachThreadByItsNewestMessage) {
    // Thread 1: p <- q <- r, where r arrives before q (late parent) and q
    // brings the newest date. Thread 2: subject-only, "Plan" and "Re: Plan".
    // Thread 3: a first message of an equal subject that is no reply stays apart.
    Store("in", {.id = "p", .day = 1, .subject = "Budget"});
    Store("in", {.id = "r", .day = 3, .subject = "Re: Budget", .inReplyTo = "q", .references = "<p> <q>"});
    Store("in", {.id = "x", .day = 4, .subject = "Plan"});
    Store("in", {.id = "y", .day = 5, .subject = "Re: [team] Plan"});
    Store("in", {.id = "z", .day = 7, .subject = "Plan"});
    Store("in", {.id = "o", .day = 2, .subject = "Re: Lost", .inReplyTo = "not-here"});
    Store("in", {.id = "o2", .day = 2, .subject = "Re: Lost"});
    auto index = Open();
    // q, the parent of r, is added after r was indexed and carries the newest date (day 6), so its
    // thread sorts by day 6.
    Store("in", {.id = "q", .day = 6, .subject = "Re: Budget", .inReplyTo = "p"});
    ASSERT_TRUE(index->Add("in", {FileOf({.id = "q", .day = 6})}));

    const auto shape = [](const ListResult& r) {
        std::string s;
        for (const MessageRow& row : r.rows) s += row.messageId + ":" + std::to_string(row.depth) + " ";
        return s;
    };
    ListResult r = All(*index, "in", true);
    // Newest first: z alone (day 7, no reply marker), p's thread by q (6), x's by y (5), then o's
    // (2), where o's parent is absent and o2 joins by subject alone.
    EXPECT_EQ(shape(r), "z:0 p:0 q:1 r:2 x:0 y:1 o:0 o2:1 ");
    // p and r share a thread, while z and x share a subject but not a thread.
    EXPECT_EQ(r.rows[1].thread, r.rows[3].thread);
    EXPECT_NE(r.rows[0].thread, r.rows[4].thread);

    ListOptions o;
    o.threads = true;
    o.descending = false;
    o.pageSize = kMaxPageSize;
    // Ascending, threads go by their newest message: o's (2), x's (5), p's (6), z (7), and rows
    // within a thread keep parent-first order.
    EXPECT_EQ(shape(List(*index, "in", o)), "o:0 o2:1 x:0 y:1 p:0 q:1 r:2 z:0 ");
    // By another key, too, the newest message places its thread.
    o.sort = SortKey::kSubject;
    // By subject, Budget, Lost, then the two Plan threads, x's before z.
    EXPECT_EQ(shape(List(*index, "in", o)), "p:0 q:1 r:2 o:0 o2:1 x:0 y:1 z:0 ");
    o.sort = SortKey::kDate;

    // Pages cut through threads and still give every row once, in order.
    for (const int pageSize : {1, 2, 3}) {
        o.descending = true;
        o.pageSize = pageSize;
        std::string pages;
        const int last = List(*index, "in", o).pages;
        // Eight rows make ceil(8 / pageSize) pages, 8, 4 and 3 here.
        EXPECT_EQ(last, (8 + pageSize - 1) / pageSize);
        for (o.page = 1; o.page <= last; ++o.page) pages += shape(List(*index, "in", o));
        EXPECT_EQ(pages, "z:0 p:0 q:1 r:2 x:0 y:1 o:0 o2:1 ") << "page size " << pageSize;
    }

    // A reply's file gone: its own reply stays in the thread.
    fs::remove(Box("in") + "/" + FileOf({.id = "q", .day = 6}));
    // Without q, r attaches to p through its References and moves to depth 1; that thread's newest
    // is now r (day 3), placing it after x's (5).
    EXPECT_EQ(shape(All(*index, "in", true)), "z:0 x:0 y:1 p:0 r:1 o:0 o2:1 ");
}

TEST_F(MailIndexTest, ADatabaseOfGarbageIsMovedAsideAndRebuilt) {
    Store("in", {.id = "a", .day = 1});
    // A file of repeated bytes is no SQLite database at all, so Open must detect it and rebuild.
    testing::WriteWholeFile(DbPath(), std::string(8192, '\x5A'));
    auto index = Open();
    ASSERT_TRUE(index);
    EXPECT_EQ(List(*index, "in").total, 1);
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 1u);
    // Exactly one log line, telling that the damaged file was moved aside.
    EXPECT_NE(log[0].find("moved aside"), std::string::npos) << log[0];
    int aside = 0;
    for (const auto& e : fs::directory_iterator(user_.Path()))
        aside += e.path().filename().string().rfind(std::string(kIndexFileName) + ".broken-", 0) == 0;
    EXPECT_EQ(aside, 1);
    // The user total counts no file of the index.
    WriteCounter(Box("in"), 1000);
    // Checks that the user total leaves the index and its moved-aside copy out of the sum.
    EXPECT_EQ(RecomputeUserTotal(user_.Path()), 1004u);
}

TEST_F(MailIndexTest, DamageFoundWhileInUseIsMovedAsideAndTheCallDone) {
    for (int day = 1; day <= 28; ++day)
        Store("in", {.id = "m" + std::to_string(day), .day = day, .body = std::string(2000, 'b')});
    {
        auto index = Open();
        ASSERT_EQ(List(*index, "in").total, 28);
    }
    // Every page after the first (the header stays valid) overwritten.
    const std::string db = testing::ReadWholeFile(DbPath());
    ASSERT_GT(db.size(), 8192u);
    // The first 4096 bytes, holding the header, stay intact, so Open succeeds and the damage only
    // surfaces when the listing reads it.
    std::string damaged = db.substr(0, 4096) + std::string(db.size() - 4096, '\xA5');
    testing::WriteWholeFile(DbPath(), damaged);
    auto index = Open();
    ASSERT_TRUE(index);
    ListResult r;
    ASSERT_TRUE(index->List("in", {}, r)) << index->LastError();
    // The List call itself succeeds with all 28 rows, having moved the damaged file aside,
    // rebuilt, and logged at least one line.
    EXPECT_EQ(r.total, 28);
    EXPECT_FALSE(Log().empty());
}

TEST_F(MailIndexTest, AKillDuringAnUpdateLeavesItConsistentAndTheNextListingRepairs) {
    Store("in", {.id = "first", .day = 1});
    { ASSERT_EQ(List(*Open(), "in").total, 1); }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stores and indexes messages until killed (bounded all the same).
        std::unique_ptr<MailIndex> index = MailIndex::Open(user_.Path());
        for (int i = 0; i < 100000 && index; ++i) {
            // The 100000 + i in the name keeps each name distinct; the child adds each file right
            // after storing it and marks every seventh one seen.
            const std::string name = "202512" + std::to_string(100000 + i) + "_k" + std::to_string(i) + ".eml";
            StoreFile(Box("in"), name, MailText({.id = "k" + std::to_string(i)}));
            index->Add("in", {name});
            if (i % 7 == 0) index->MarkSeen("in", name);
        }
        // _exit leaves without running the test framework's exit handlers in the child.
        _exit(0);
    }
    // 400 ms gives the child time to be in the middle of some update when SIGKILL arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    std::string check;
    // The callback appends every result row, so the check reads "ok" only when the whole file
    // passes.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &check, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok");

    size_t files = 0;
    for (const auto& e : fs::directory_iterator(Box("in"))) files += e.path().extension() == ".eml";
    // At least one file beyond "first" must have been stored for the test to mean anything.
    ASSERT_GT(files, 1u);
    auto index = Open();
    ListResult r = All(*index, "in");
    // Files stored but not yet added when the kill came must now be rows: the count equals every
    // .eml file on disk.
    EXPECT_EQ(static_cast<size_t>(r.total), files);
    int64_t unread = 0;
    for (const MessageRow& row : r.rows) unread += !row.seen;
    // The stored unread count must agree with the rows' own seen flags, though the kill may have
    // cut a MarkSeen short.
    EXPECT_EQ(r.unread, unread);
}

TEST_F(MailIndexTest, TwoRequestsOfOneUserListAndAddAtOnce) {
    Store("in", {.id = "seed", .day = 1});
    constexpr int kAdds = 60;
    std::atomic<int> failures{0};
    std::atomic<bool> adding{true};
    std::thread writer([&] {
        auto index = MailIndex::Open(user_.Path());
        if (!index) {
            ++failures;
            adding = false;
            return;
        }
        for (int i = 0; i < kAdds; ++i) {
            // Taking the mark, storing, and adding all happen under the user lock, the way a box
            // writer must do it so the mark is not stale.
            UserLock lock(user_.Path());
            const BoxMark before = BoxMarkOf(user_.Path(), "in");
            const std::string name = Store("in", {.id = "w" + std::to_string(i), .day = 2 + i % 20});
            if (!index->Add("in", {name}, before)) ++failures;
        }
        adding = false;
    });
    std::thread reader([&] {
        auto index = MailIndex::Open(user_.Path());
        ListResult r;
        // The reader runs while the writer adds, but at least five rounds even if the writer
        // finishes first, and at most 400.
        for (int i = 0; i < 400 && index && (adding || i < 5); ++i) {
            if (!index->List("in", {}, r) || !index->MarkSeen("in", FileOf({.id = "seed", .day = 1}))) ++failures;
            std::vector<BoxCounts> boxes;
            if (!index->Boxes(boxes)) ++failures;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    auto index = Open();
    ListResult r = List(*index, "in");
    EXPECT_EQ(r.total, kAdds + 1);
    // Sixty added plus the seed makes 61; the reader marked only the seed seen, leaving 60 unread.
    EXPECT_EQ(r.unread, kAdds);
}

}  // namespace
}  // namespace kovax::mailindex
