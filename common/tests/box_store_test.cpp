#include "common/box_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

struct DateKeyCase {
    const char* date;
    int year;  // the current year at the time of the call
    const char* key;
};

class DateKeyTest : public ::testing::TestWithParam<DateKeyCase> {};

TEST_P(DateKeyTest, KeyOfDate) {
    const DateKeyCase& c = GetParam();
    EXPECT_EQ(MakeDateKey(c.date, c.year), c.key) << "date: " << c.date;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateKeyTest,
    ::testing::Values(
        DateKeyCase{"Sat, 07 Feb 1998 00:25:33 +0900", 2026, "19980207002533"},
        DateKeyCase{"Tue, 08 Sep 1998 10:00:01 GMT", 2026, "19980908100001"},
        DateKeyCase{"Tue, 08 sep 1998 10:00:01", 2026, "19980908100001"},
        DateKeyCase{"Sat, 7 Feb 1998 00:25:33", 2026, "19980207002533"},
        // A two-digit year is completed from the current year.
        DateKeyCase{"Sat, 07 Feb 98 00:25:33", 1998, "19980207002533"},
        DateKeyCase{"Sat, 07 Feb 98 00:25:33", 2026, "20980207002533"},
        // Not a month name.
        DateKeyCase{"Sat, 07 Foo 1998 00:25:33", 2026, "1998+++07002533"},
        // Without a weekday the scan stops after the first field.
        DateKeyCase{"7 Feb 1998 00:25:33 +0900", 2026, "2026010"},
        DateKeyCase{"", 2026, "2026010"},
        // No ":" after the hour: hour, minute and second as far as scanned.
        DateKeyCase{"Sat, 07 Feb 1998 0025", 2026, "1998020700"},
        // Hours are not padded; a one-digit hour takes the colon into its field.
        DateKeyCase{"Sat, 07 Feb 1998 0:25:33", 2026, "199802070:"},
        // Path characters are kept: making names safe is the caller's job.
        DateKeyCase{"Sat, 07 Feb ../x 00:25:33", 2026, "../x0207002533"}),
    [](const ::testing::TestParamInfo<DateKeyCase>& info) { return "Case" + std::to_string(info.index); });

TEST(DateKey, CurrentYearIsUsedWhenNoneGiven) {
    const std::string key = MakeDateKey("");
    ASSERT_EQ(key.size(), 7u);
    EXPECT_EQ(key.substr(4), "010");
    EXPECT_GE(std::stoi(key.substr(0, 4)), 2024);
}

TEST(StoredName, TakesSuffixesAfterShortening) {
    const std::string longId(400, 'y');
    const std::string first = StoredName("19980207002533", longId, 1, ".eml");
    const std::string second = StoredName("19980207002533", longId, 2, ".eml");
    EXPECT_EQ(first.size(), kMaxStoredName);
    EXPECT_EQ(second.size(), kMaxStoredName);
    EXPECT_EQ(second.substr(second.size() - 8), "_002.eml");
    EXPECT_EQ(StoredName("k", "id", 1000, ".eml"), "k_id_1000.eml");
    EXPECT_EQ(StoredName("a/b", "<x:y>", 1, ".eml"), "a_b__x_y_.eml");
}

// A Message-ID of any length gives a name whose page can be written: the
// page's temporary name (".<page>.XXXXXX") fits the file system too.
TEST(StoredName, LongIdentifiersLeaveRoomForThePagesTemporaryName) {
    const std::string key = "19980207002533";
    for (const size_t length : {200u, 229u, 232u, 240u, 300u, 1000u}) {
        const std::string name = StoredName(key, std::string(length, 'i') + "@example.jp", 1, ".eml");
        EXPECT_LE(name.size() + 8, kMaxFileName) << length;
        EXPECT_TRUE(name.starts_with(key + "_iii")) << name;
        EXPECT_TRUE(HasStoredNameShape(name)) << "still a stored name";
    }
    // Identifiers alike up to the cut stay apart; the same one gives the same name.
    const std::string prefix(300, 'p');
    EXPECT_NE(StoredName(key, prefix + "1", 1, ".eml"), StoredName(key, prefix + "2", 1, ".eml"));
    EXPECT_EQ(StoredName(key, prefix + "1", 1, ".eml"), StoredName(key, prefix + "1", 1, ".eml"));
    // A UTF-8 identifier is cut between its characters.
    std::string kanji;
    for (int i = 0; i < 100; ++i) kanji += "\xe6\x97\xa5";
    const std::string cut = StoredName(key, kanji, 1, ".eml");
    const std::string stem = cut.substr(key.size() + 1, cut.find('~') - key.size() - 1);
    EXPECT_EQ(stem.size() % 3, 0u) << cut;
}

TEST(ReservedBoxName, NamesTheSystemUsesOrWillUse) {
    struct Case {
        const char* name;
        bool reserved;
    };
    const Case cases[] = {
        // Pages, messages, header and list files of stored messages, present or to come.
        {"20261215093001_b@x.htm", true},
        {"20261215093001_B@X.HTM", true},
        {"20261215093001_b@x.Eml", true},
        {"20261215093001_b@x.hdr", true},
        {"20261215093001_b@x.lst", true},
        {"20261215093001_b@x_002.htm", true},
        {"19980207_b.htm", true},                        // a Date without its time
        {"2026010_x.htm", true},                         // the key of an empty Date
        {"1998+++07002533_x.htm", true},                 // an unknown month
        {".._x0207002533__etc_passwd.htm", true},
        {"NO_DATE_abc.htm", true},
        {"no_date_NO_MESSAGE_ID.lst", true},
        {"20261215093001_\x93\xfa\x96\x7b.htm", true},  // a Shift-JIS identifier
        {"\x93\xfa\x96\x7b" "0107_x.htm", true},        // a year of two kanji
        {"20261215093001_b@x.htm.", true},               // trailing dots and spaces
        {"20261215093001_b@x.htm . ", true},
        {"20261215093001_b@x.1.2.htm", true},            // an unnamed part of a message
        // Fixed names, any case, any trailing dots; dot files; messages by the pattern.
        {"summary.htm", true},
        {"SUMMARY.HTM", true},
        {"summary.htm..", true},
        {"Counter.dat", true},
        {"user.lock", true},
        {"report.LOCK", true},
        {"20261215093001_b@x.1.2.html", true},
        {"20261215093001_B@X.HTML.", true},
        {"password.dat", true},
        {".fennick-uidl-abc", true},
        {".summary.htm.a1B2c3", true},
        {".profile", true},
        {"...", true},
        {"", true},
        {"anything.eml", true},
        {"ANYTHING.EML ", true},
        // What mail may name its attachments.
        {"20261215093001_b@x.txt", false},
        {"20261215093001_b@x.htm.txt", false},
        {"20261215093001-b@x.htm", false},
        {"image001.png", false},
        {"image001_2.png", false},
        {"20240115.htm", false},
        {"2024-01-15_minutes.htm", false},
        {"report.htm", false},
        {"summary.html", false},
        {"\x83\x41\x83\x43.htm", false},
        {"\x95\x5c.txt", false},
        {"counter.dat.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsReservedBoxName(c.name), c.reserved) << c.name;
    EXPECT_TRUE(IsReservedBoxName("x.msg", "*.msg")) << "the box's own pattern";
    EXPECT_FALSE(IsReservedBoxName("x.msg"));
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

class BoxStoreTest : public ::testing::Test {
protected:
    // Writes `text` as one message and queues it.
    bool Add(BoxStore& store, const std::string& text) {
        if (!store.Begin()) return false;
        store.Writer().WriteRaw(text);
        return store.Finish(static_cast<int64_t>(text.size()));
    }

    testing::ScopedTempDir box;
    FailureRecord failures;
};

// Mail of no Message-ID and no Date all shares one name. The next one must not
// try each taken suffix in turn (the n-th would try n names, a box of them would
// fill in quadratic time): it lands after the run of taken ones, and a gap a
// deleted message left far below is not searched for.
TEST_F(BoxStoreTest, ManyMessagesOfOneNameFindAFreeSuffixInFewLooks) {
    std::ofstream(box.File("NO_DATE_NO_MESSAGE_ID.eml")).close();
    for (int k = 2; k <= 3000; ++k)
        if (k != 7) std::ofstream(box.File(StoredName("NO_DATE", "NO_MESSAGE_ID", k, ".eml"))).close();
    BoxStore store(box.Path(), ".eml", "pop3_", failures);
    ASSERT_TRUE(store.Open());
    ASSERT_TRUE(Add(store, "Subject: bulk\r\n\r\none\r\n"));
    ASSERT_TRUE(Add(store, "Subject: bulk\r\n\r\ntwo\r\n"));
    EXPECT_EQ(store.Commit(), (std::vector<bool>{true, true}));
    EXPECT_EQ(testing::ReadWholeFile(box.File("NO_DATE_NO_MESSAGE_ID_3001.eml")), "Subject: bulk\r\n\r\none\r\n");
    EXPECT_EQ(testing::ReadWholeFile(box.File("NO_DATE_NO_MESSAGE_ID_3002.eml")), "Subject: bulk\r\n\r\ntwo\r\n");
    EXPECT_FALSE(std::filesystem::exists(box.File("NO_DATE_NO_MESSAGE_ID_007.eml")));
    EXPECT_TRUE(failures.Empty()) << failures.Text();
}

TEST_F(BoxStoreTest, StoresUnderDateAndIdentifierWithoutReplacingAnyFile) {
    std::ofstream(box.File("19980207002533_a@x.eml")).close();  // even an empty file stays
    BoxStore store(box.Path(), ".eml", "pop3_", failures);
    ASSERT_TRUE(store.Open());
    const std::string dated = "Date: Sat, 07 Feb 1998 00:25:33 +0900\r\nMessage-ID: <a@x>\r\n\r\nbody\r\n";
    ASSERT_TRUE(Add(store, dated));
    ASSERT_TRUE(Add(store, dated));
    ASSERT_TRUE(Add(store, "Subject: none\r\n\r\nMessage-ID: <not@header>\r\n"));
    EXPECT_EQ(store.Queued(), 3u);
    EXPECT_EQ(store.Commit(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(store.Queued(), 0u);
    EXPECT_EQ(Names(box.Path()), (std::set<std::string>{"19980207002533_a@x.eml", "19980207002533_a@x_002.eml",
                                                        "19980207002533_a@x_003.eml", "NO_DATE_NO_MESSAGE_ID.eml"}));
    EXPECT_EQ(testing::ReadWholeFile(box.File("19980207002533_a@x_002.eml")), dated);
    EXPECT_TRUE(failures.Empty()) << failures.Text();
}

TEST_F(BoxStoreTest, CommitOnItsThreadWhileTheNextMessagesAreWritten) {
    const std::string first = "Message-ID: <one>\r\n\r\n1\r\n";
    const std::string second = "Message-ID: <two>\r\n\r\n2\r\n";
    {
        BoxStore store(box.Path(), ".eml", "pop3_", failures);
        ASSERT_TRUE(store.Open());
        EXPECT_TRUE(store.FinishCommit().empty());  // none begun
        ASSERT_TRUE(Add(store, first));
        ASSERT_TRUE(Add(store, first));
        store.StartCommit();
        EXPECT_TRUE(store.CommitStarted());
        EXPECT_EQ(store.Queued(), 0u);
        ASSERT_TRUE(Add(store, second));
        // A second start finishes the first, whose result is then lost to the caller.
        EXPECT_EQ(store.FinishCommit(), (std::vector<bool>{true, true}));
        EXPECT_FALSE(store.CommitStarted());
        store.StartCommit();
        ASSERT_TRUE(Add(store, "Message-ID: <never>\r\n\r\n"));  // queued when the store ends
    }
    // The store's end waits for the commit begun; the queued message goes.
    EXPECT_EQ(Names(box.Path()), (std::set<std::string>{"NO_DATE_one.eml", "NO_DATE_one_002.eml", "NO_DATE_two.eml"}));
    EXPECT_EQ(testing::ReadWholeFile(box.File("NO_DATE_two.eml")), second);
    EXPECT_TRUE(failures.Empty()) << failures.Text();
}

TEST_F(BoxStoreTest, FailureOfACommitOnItsThreadIsNotedWhenFinished) {
    BoxStore store(box.Path(), ".eml", "pop3_", failures);
    ASSERT_TRUE(store.Open());
    ASSERT_TRUE(Add(store, "Message-ID: <gone>\r\n\r\n"));
    // A temporary file removed behind the store's back cannot be read back.
    for (const std::string& name : Names(box.Path())) std::filesystem::remove(box.File(name));
    store.StartCommit();
    EXPECT_EQ(store.FinishCommit(), (std::vector<bool>{false}));
    EXPECT_NE(failures.Text().find("cannot read back"), std::string::npos) << failures.Text();
}

TEST_F(BoxStoreTest, LeavesNoTemporaryFileBehind) {
    {
        BoxStore store(box.Path(), ".eml", "pop3_", failures);
        ASSERT_TRUE(store.Open());
        ASSERT_TRUE(store.Begin());
        store.Writer().WriteRaw("Message-ID: <d>\r\n\r\n");
        store.Discard();
        ASSERT_TRUE(Add(store, "Message-ID: <q>\r\n\r\n"));  // queued, never committed
        ASSERT_TRUE(store.Begin());                          // begun, never finished
        EXPECT_EQ(Names(box.Path()).size(), 2u);
    }
    EXPECT_TRUE(Names(box.Path()).empty());
}

TEST_F(BoxStoreTest, AMissingBoxIsTheFirstFailure) {
    BoxStore store(box.File("none"), ".eml", "pop3_", failures);
    EXPECT_FALSE(store.Open());
    EXPECT_FALSE(store.Begin());
    EXPECT_NE(failures.Text().find("cannot open the box"), std::string::npos) << failures.Text();
}

}  // namespace
}  // namespace kovax
