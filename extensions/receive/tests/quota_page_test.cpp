/*
 * Tests the two helpers of the over-quota page. FormatByteCount puts commas between the
 * three-digit groups of the thousands and millions, and leaves anything above the millions
 * ungrouped. FillOverQuotaPage replaces each @ZZZZ with the total and each @RRRR with the limit,
 * right-aligned to eleven characters. Each marker also consumes the single character that follows
 * it.
 */
#include "extensions/receive/quota_page.h"

#include <gtest/gtest.h>

namespace kovax::receive {
namespace {

TEST(FormatByteCount, GroupsOfThreeUpToTheMillions) {
    const struct {
        uint32_t count;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234, "1,234"},
        {999999, "999,999"},
        {1000000, "1,000,000"},
        {12003004, "12,003,004"},
        {4294967295u, "4294,967,295"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatByteCount(c.count), c.text) << c.count;
}

// A marker counts only when a character follows it. "@ZZZ" is no marker. In "@@RRRRx" the first
// "@" stays, and the marker consumes the "x".
TEST(FillOverQuotaPage, MarkersTakeTheRightAlignedNumberAndTheCharacterAfterThem) {
    const struct {
        const char* page;
        uint32_t total, limit;
        const char* expected;
    } cases[] = {
        {"Used @ZZZZ bytes", 1234, 0, "Used       1,234bytes"},
        {"of @RRRR.", 0, 1000000, "of   1,000,000"},
        {"@ZZZZ/@RRRR!", 5, 1000, "          5      1,000"},
        // The character the first marker swallows is the second one's "@".
        {"@ZZZZ@RRRR!", 1, 2, "          1RRRR!"},
        // Nothing after the marker: not a marker.
        {"total @ZZZZ", 1, 2, "total @ZZZZ"},
        {"@RRRR", 1, 2, "@RRRR"},
        // Eleven characters or more get no padding.
        {"[@ZZZZ]", 4294967295u, 0, "[4294,967,295"},
        {"@ZZZ @@RRRRx", 1, 22, "@ZZZ @         22"},
        {"", 1, 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FillOverQuotaPage(c.page, c.total, c.limit), c.expected) << c.page;
    }
}

}  // namespace
}  // namespace kovax::receive
