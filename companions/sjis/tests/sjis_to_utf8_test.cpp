#include "companions/sjis/sjis_to_utf8.h"

#include <gtest/gtest.h>

namespace kovax::sjis {
namespace {

TEST(ShiftJisToUtf8, CharactersAndWhatCp932LacksOrCutsOff) {
    const struct {
        const char* sjis;
        const char* utf8;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"\x95\x5C.txt", "\xE8\xA1\xA8.txt"},             // a kanji whose second byte is "\"
        {"\xB1\xB2", "\xEF\xBD\xB1\xEF\xBD\xB2"},         // half-width katakana
        {"\x87\x40", "\xE2\x91\xA0"},                     // NEC row 13
        {"a\x85\x40" "b", "a?b"},                         // an unassigned code
        {"a\x82", "a?"},                                  // a lead byte with nothing after it
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ShiftJisToUtf8(c.sjis), c.utf8) << c.sjis;
}

}  // namespace
}  // namespace kovax::sjis
