/*
 * Checks the user pages' name rules against tables of inputs and a temporary directory. The rules
 * are: which names stay inside one directory, which stems have the shape of a stored message, how
 * two names compare ignoring case in Shift-JIS text, and how FindEntry picks an entry of the
 * wanted kind. Each failing row prints its input, so the case is named in the output.
 */
#include "extensions/userpages/box_names.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::userpages {
namespace {

using kovax::testing::ScopedTempDir;

TEST(IsSingleName, OnlyNamesThatStayInTheirDirectory) {
    // Dots alone, separators, a drive colon, control bytes and an embedded NUL must all be
    // refused, while "a..b" must pass. The last row is built with an explicit length of 3 so the
    // NUL and the "b" after it stay in the string.
    const struct {
        std::string name;
        bool single;
    } cases[] = {
        {"in", true},
        {"photo.JPG", true},
        {"...", false},
        {".pop3_uids", false},
        {"a..b", true},
        {"\x95\x5C.txt", true},  // a kanji whose second byte is a backslash
        {"", false},
        {".", false},
        {"..", false},
        {"..\\password.dat", false},
        {"../password.dat", false},
        {"in/x", false},
        {"c:x", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7F", false},
        {"a\r\nb", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSingleName(c.name), c.single) << c.name;
}

TEST(IsStoredMessageStem, TheNamesBoxStoresGiveMessages) {
    // The rows show that a month of 13 or 00 is refused, while "+" filler or a day of 99 passes. A
    // stem also needs an underscore and something after it.
    const struct {
        const char* stem;
        bool stored;
    } cases[] = {
        {"20260214093000_abc.1@example.jp", true},
        {"20260214093000_abc_002", true},
        {"NO_DATE_NO_MESSAGE_ID", true},
        {"2026+++0_x", true},   // a Date header the key could not be read from
        {"19981299_x", true},   // the key's fields after the month are as the header gave them
        {"20261399_x", false},  // no month 13
        {"20260014_x", false},
        {"20260214093000", false},  // no identifier
        {"report_2026", false},
        {"invite", false},
        {"", false},
        {"2026 02_x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsStoredMessageStem(c.stem), c.stored) << c.stem;
}

TEST(SameNameIgnoringCase, AsciiLettersOnlyAndNeverInsideAShiftJisCharacter) {
    EXPECT_TRUE(SameNameIgnoringCase("IN", "in"));
    EXPECT_TRUE(SameNameIgnoringCase("Photo.JPG", "photo.jpg"));
    EXPECT_FALSE(SameNameIgnoringCase("in", "inn"));
    // 0x83 0x41 and 0x83 0x61 are two different katakana.
    EXPECT_FALSE(SameNameIgnoringCase("\x83\x41", "\x83\x61"));
    // A letter after a double-byte character is still folded, so the comparison steps over the
    // two-byte character rather than refusing the whole name.
    EXPECT_TRUE(SameNameIgnoringCase("\x83\x41" "A", "\x83\x41" "a"));
}

TEST(FindEntry, ExactNameFirstThenAnyCaseOfTheRightKind) {
    // "A" and "a" both exist, so the exact spelling must win. "in" exists only as a directory and
    // "out" only as a file, so asking for the other kind finds nothing. "../A" is refused even
    // though A sits one level up.
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.File("in"));
    dir.Write("Photo.JPG", "x");
    dir.Write("a", "lower");
    dir.Write("A", "upper");
    dir.Write("out", "a file, not a box");
    EXPECT_EQ(FindEntry(dir.Path(), "IN", EntryKind::kDirectory), dir.File("in"));
    EXPECT_EQ(FindEntry(dir.Path(), "photo.jpg", EntryKind::kFile), dir.File("Photo.JPG"));
    EXPECT_EQ(FindEntry(dir.Path(), "A", EntryKind::kFile), dir.File("A"));
    EXPECT_EQ(FindEntry(dir.Path(), "a", EntryKind::kFile), dir.File("a"));
    EXPECT_EQ(FindEntry(dir.Path(), "in", EntryKind::kFile), std::nullopt);
    EXPECT_EQ(FindEntry(dir.Path(), "OUT", EntryKind::kDirectory), std::nullopt);
    EXPECT_EQ(FindEntry(dir.Path(), "missing", EntryKind::kFile), std::nullopt);
    EXPECT_EQ(FindEntry(dir.File("in"), "../A", EntryKind::kFile), std::nullopt);
    EXPECT_EQ(FindEntry("", "a", EntryKind::kFile), std::nullopt);
}

}  // namespace
}  // namespace kovax::userpages
