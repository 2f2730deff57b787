/*
 * Tests counter.dat, a four-byte little-endian count kept in a directory. Also tests
 * RecomputeUserTotal, which sums the counters of a user's subdirectories and writes the result as
 * the user's own counter. Le32 and MakeDir build the fixtures.
 */
#include "common/counter_file.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

std::string Le32(uint32_t value) {
    std::string bytes(4, '\0');
    // Same byte order as the file: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (8 * i));
    return bytes;
}

std::string MakeDir(const ScopedTempDir& root, const std::string& name) {
    const std::string path = root.File(name);
    std::filesystem::create_directories(path);
    return path;
}

TEST(Counter, RoundTripsAndRejectsShortFiles) {
    ScopedTempDir dir;
    EXPECT_FALSE(ReadCounter(dir.Path()).has_value());
    ASSERT_TRUE(WriteCounter(dir.Path(), 0x01020304));
    EXPECT_EQ(ReadWholeFile(dir.File("counter.dat")), "\x04\x03\x02\x01");
    EXPECT_EQ(ReadCounter(dir.Path()), 0x01020304u);
    // Three bytes are too short to hold a count, so nothing is read.
    dir.Write("counter.dat", "\x05\x00\x00");
    EXPECT_FALSE(ReadCounter(dir.Path()).has_value());
    // Bytes after the first four are ignored.
    dir.Write("counter.dat", Le32(9) + "trailing");
    EXPECT_EQ(ReadCounter(dir.Path()), 9u);
    EXPECT_FALSE(WriteCounter(dir.File("missing"), 1));
}

TEST(RecomputeUserTotal, AddsEachUndottedSubdirectoryCounterPlusFour) {
    ScopedTempDir user;
    MakeDir(user, "in");
    user.Write("in/counter.dat", Le32(1000));
    MakeDir(user, "addressbook");
    user.Write("addressbook/counter.dat", Le32(284));
    MakeDir(user, "empty");                          // no counter: adds nothing
    MakeDir(user, "broken");
    user.Write("broken/counter.dat", "\x01\x02");    // unreadable counter: adds nothing
    MakeDir(user, "old.box");
    user.Write("old.box/counter.dat", Le32(5000));   // has a dot: not counted
    user.Write("password.dat", std::string(5824, '\0'));
    user.Write("user.lock", "");
    user.Write("counter.dat", Le32(777));            // the previous total is replaced

    // Only in and addressbook have readable counters, each adding its count plus four: 1000 + 4 +
    // 284 + 4 = 1292. The empty, broken and old.box directories add nothing, and the old top-level
    // value of 777 plays no part.
    EXPECT_EQ(RecomputeUserTotal(user.Path()), 1292u);
    EXPECT_EQ(ReadCounter(user.Path()), 1292u);
}

TEST(RecomputeUserTotal, StopsAtTheLargestCountInsteadOfWrapping) {
    ScopedTempDir user;
    for (const char* box : {"in", "out"}) {
        MakeDir(user, box);
        user.Write(std::string(box) + "/counter.dat", Le32(0xFFFFFFF0u));
    }
    // Two counts of 0xFFFFFFF0 would add up past 32 bits, so the total is held at 0xFFFFFFFF.
    EXPECT_EQ(RecomputeUserTotal(user.Path()), 0xFFFFFFFFu);
    EXPECT_EQ(ReadCounter(user.Path()), 0xFFFFFFFFu);
}

TEST(RecomputeUserTotal, EmptyOrMissingDirectoryGivesZero) {
    ScopedTempDir user;
    EXPECT_EQ(RecomputeUserTotal(user.Path()), 0u);
    // Even an empty user directory gets a counter.dat that holds zero.
    EXPECT_EQ(ReadCounter(user.Path()), 0u);
    EXPECT_EQ(RecomputeUserTotal(user.File("missing")), 0u);
}

}  // namespace
}  // namespace kovax
