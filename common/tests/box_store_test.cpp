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
    EXPECT_EQ(first.size(), kMaxFileName);
    EXPECT_EQ(second.size(), kMaxFileName);
    EXPECT_EQ(second.substr(second.size() - 8), "_002.eml");
    EXPECT_EQ(StoredName("k", "id", 1000, ".eml"), "k_id_1000.eml");
    EXPECT_EQ(StoredName("a/b", "<x:y>", 1, ".eml"), "a_b__x_y_.eml");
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
