#include "mailmanager/mailbox/sjis_text.h"

#include <gtest/gtest.h>

namespace kovax::mailbox {
namespace {

TEST(SjisLower, FoldsAsciiLettersOnly) {
    EXPECT_EQ(SjisLower("From: ABC xyz 123"), "from: abc xyz 123");
    // "\x83\x41" is katakana A: its trail byte reads as "A" but is no letter.
    EXPECT_EQ(SjisLower("AB\x83\x41Z\x83"), "ab\x83\x41z\x83");
    EXPECT_EQ(SjisLower("\xB1Q"), "\xB1q") << "half-width kana is one byte";
}

struct OrderCase {
    const char* a;
    const char* b;
    int sign;
};

class CompareSjisTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CompareSjisTest, OrdersByCharacterValue) {
    const OrderCase& c = GetParam();
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(CompareSjis(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(CompareSjis(c.b, c.a)), -c.sign) << "the order is symmetric";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CompareSjisTest,
    ::testing::Values(OrderCase{"alpha", "beta", -1}, OrderCase{"same", "same", 0},
                      OrderCase{"ab", "abc", -1}, OrderCase{"", "a", -1},
                      // Half-width kana 0xB1 is one character of value 0xB1, below
                      // every double-byte character, though its byte is larger.
                      OrderCase{"\xB1", "\x82\xA0", -1},
                      // Double-byte characters compare as 16-bit values.
                      OrderCase{"\x82\xA0", "\x83\x41", -1}, OrderCase{"\x88\x9F", "\x88\xA0", -1},
                      // A trail byte below a following ASCII byte does not decide
                      // alone: the whole character does.
                      OrderCase{"\x83\x41" "z", "\x83\x42" "a", -1},
                      // A lead byte with nothing after it stands alone.
                      OrderCase{"a\x83", "a\x83\x40", -1}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace kovax::mailbox
