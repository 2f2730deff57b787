#include "mailmanager/mailbox/date_key.h"

#include <gtest/gtest.h>

namespace kovax::mailbox {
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

}  // namespace
}  // namespace kovax::mailbox
