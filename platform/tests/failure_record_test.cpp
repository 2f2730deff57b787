/*
 * Checks that FailureRecord keeps only a call's first Note, and that RunRecorded clears it,
 * returns false on a throw and records the prefixed exception text.
 */
#include "platform/failure_record.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kovax {
namespace {

TEST(FailureRecord, TheFirstFailureOfACallWins) {
    FailureRecord record;
    record.Note("cannot open x");
    record.Note("cannot write y");
    EXPECT_EQ(record.Text(), "cannot open x");
    EXPECT_FALSE(RunRecorded(record, "internal: ", [] { throw std::runtime_error("boom"); }));
    EXPECT_EQ(record.Text(), "internal: boom");  // a new call starts clear
    EXPECT_TRUE(RunRecorded(record, "", [&] { record.Note("late"); }));
    EXPECT_EQ(record.Text(), "late");
}

}  // namespace
}  // namespace kovax
