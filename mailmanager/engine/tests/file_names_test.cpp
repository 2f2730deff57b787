/*
 * Tests how an attachment's name becomes a file name in a box. The name is made safe, kept clear
 * of names the box reserves, numbered once taken and given a new extension. A content type chooses
 * its extension from a parsed database before a fixed table. Each failure streams its input, so
 * the broken case is named.
 */
#include "mailmanager/engine/file_names.h"

#include <gtest/gtest.h>

#include "mailmanager/engine/content_info.h"
#include "mailmanager/engine/mime_types.h"

namespace kovax::engine {
namespace {

TEST(SafeFileName, KeepsOnlyTheLastComponentWithoutControlCharacters) {
    // Each pair is an input and the name SafeFileName must give. Either separator, or a drive
    // colon, cuts off everything before it. An empty expectation marks inputs such as ".." or
    // "dir/" that leave no name at all.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"../../etc/passwd", "passwd"},
        {"C:evil.exe", "evil.exe"},
        {"dir/", ""},
        {"..", ""},
        {".", ""},
        {"a\r\nb\x7f.txt", "ab.txt"},
        {"\x95\x5c.txt", "\x95\x5c.txt"},        // the second byte of a kanji is no separator
        {"x\\\x95\x5c.txt", "\x95\x5c.txt"},
        {".profile", ".profile"},
        // Trailing dots and spaces name the same file where they are dropped.
        {"summary.htm.", "summary.htm"},
        {"a.txt . .", "a.txt"},
        {"...", ""},
        {"\x82/evil.txt", "evil.txt"},           // a slash is never a trail byte
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(SafeFileName(name), safe) << name;
    // The 304-character input must come back exactly kMaxPartFileName long and still end in
    // ".pdf", so the cut falls on the stem and the extension survives.
    const std::string longName = SafeFileName(std::string(300, 'n') + ".pdf");
    EXPECT_EQ(longName.size(), kMaxPartFileName);
    EXPECT_TRUE(longName.ends_with(".pdf"));
}

// A box's names as a caller reserves them: stored shapes, a page of a message
// there now, the summary.
bool BoxReserves(std::string_view name) {
    const std::string_view reserved[] = {"20261215093001_b.htm", "20261215093001_b.hdr", "20261215093001_b.lst",
                                         "x.htm",               "x.hdr",                "x.lst",
                                         "summary.htm",         "x.eml"};
    for (const std::string_view r : reserved)
        if (r == name) return true;
    // Besides the listed names, an empty name, any name starting with a dot and every .eml name
    // count as reserved. That is why ".profile" and "fwd.eml" cannot pass unchanged.
    return name.empty() || name.front() == '.' || name.ends_with(".eml");
}

TEST(UnreservedName, TakesTheFirstNameNothingReserves) {
    struct Case {
        std::string name;
        bool message;
        std::string unreserved;
    };
    // Worked case: as a message part, "x.zzz" would bring header and list files "x.hdr" and
    // "x.lst", both reserved, so it becomes "x.zzz.txt". As a plain part, "x.zzz" is free. A
    // leading dot becomes '-' before ".txt" is added.
    const Case cases[] = {
        {"photo.jpg", false, "photo.jpg"},
        {"x.htm", false, "x.htm.txt"},
        {"summary.htm", false, "summary.htm.txt"},
        {"fwd.eml", true, "fwd.eml.txt"},
        {".profile", false, "-profile.txt"},
        // A message part also names header and list files after itself.
        {"x.zzz", true, "x.zzz.txt"},
        {"x.zzz", false, "x.zzz"},
        {"20261215093001_b.zzz", true, "20261215093001_b.zzz.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(UnreservedName(c.name, BoxReserves, c.message), c.unreserved) << c.name;
    // A null predicate reserves nothing, so even "x.htm" comes back as given.
    EXPECT_EQ(UnreservedName("x.htm", nullptr, false), "x.htm") << "nothing reserved";
    // When every candidate is reserved the result is empty.
    EXPECT_EQ(UnreservedName("a", [](std::string_view) { return true; }, false), "") << "no name left";

    // Header and list files of "K_b.zzz.txt" would be those of a message stored as K_b.zzz.eml.
    const auto storedShape = [](std::string_view name) {
        return name.starts_with("20261215093001_") && (name.ends_with(".hdr") || name.ends_with(".lst"));
    };
    // The first candidate, ending "_b.zzz.txt", would bring header and list names that storedShape
    // reserves. So the underscore turns into '-', and those names no longer start with the
    // reserved prefix.
    EXPECT_EQ(UnreservedName("20261215093001_b.zzz", storedShape, true), "20261215093001-b.zzz.txt");
}

TEST(NumberedNames, NumberingGoesOnPastTheDirectoryAndTheNamesTaken) {
    NumberedNames numbers;
    // With nothing seeded the bare name is free, which First reports as 1.
    EXPECT_EQ(numbers.First("image001.png"), 1);
    for (const char* existing : {"image001.png", "image001_2.png", "image001_40.png", "image001_07.png",
                                 "other_x.png", "a_5", "b.c_3.d", "big_99999999999.png"})
        numbers.Seed(existing);
    // The largest suffix seeded for this stem is 40, so numbering resumes at 41. A suffix that is
    // not a plain number, such as "_x", is not counted.
    EXPECT_EQ(numbers.First("image001.png"), 41);
    EXPECT_EQ(numbers.First("image001_07.png"), 2) << "a number with a leading zero is a name of its own";
    EXPECT_EQ(numbers.First("a"), 6);
    // The number sits before the last extension, so "b.c_3.d" counts as 3 for "b.c.d".
    EXPECT_EQ(numbers.First("b.c.d"), 4);
    EXPECT_EQ(numbers.First("other.png"), 1);
    EXPECT_EQ(numbers.First("big.png"), 1) << "a number too large for a count is a name of its own";
    // Taken records a number handed out; Taken with 1 marks the bare name itself as used.
    numbers.Taken("image001.png", 41);
    EXPECT_EQ(numbers.First("image001.png"), 42);
    numbers.Taken("new.png", 1);
    EXPECT_EQ(numbers.First("new.png"), 2);
    EXPECT_EQ(NumberedName("image001.png", 42), "image001_42.png");
}

TEST(WithExtension, ReplacesOrAppends) {
    EXPECT_EQ(WithExtension("msg1.eml", "1.2.attach"), "msg1.1.2.attach");
    EXPECT_EQ(WithExtension("msg1.1.2.attach", "txt"), "msg1.1.2.txt");
    EXPECT_EQ(WithExtension("msg1", "hdr"), "msg1.hdr");
}

TEST(MimeTypes, DatabaseFirstThenTheFallbackTable) {
    // The parsed table skips comment lines, splits on tabs or spaces, matches types in any case
    // and takes the first extension listed. So "image/jpeg" gives "jpeg", not "jpg".
    const MimeDatabase database = ParseMimeTypes(
        "# comment\n"
        "text/plain\t\ttxt text\n"
        "Image/JPEG jpeg jpg\n"
        "application/x-empty\n");
    EXPECT_EQ(ExtensionFor("text/plain", kSubPlain, database), "txt");
    EXPECT_EQ(ExtensionFor("image/jpeg", kSubJpeg, database), "jpeg");
    const std::pair<int32_t, std::string> fallbacks[] = {
        {kSubPlain, "txt"}, {kSubHtml, "htm"}, {kSubGif, "gif"}, {kSubJpeg, "jpg"}, {kSubRfc822, "eml"},
        {kSubMid, "mid"}, {kSubEnriched, "bin"}, {kSubOctetStream, "bin"}, {-1, "bin"}};
    // With an empty database the subtype code alone decides, and the codes below that are not
    // plain, GIF, JPEG, HTML, message or MIDI, -1 included, give "bin".
    for (const auto& [code, ext] : fallbacks) EXPECT_EQ(ExtensionFor("x-none/none", code, {}), ext) << code;
    EXPECT_EQ(ExtensionFor("application/x-empty", -1, database), "bin");
    EXPECT_EQ(ExtensionFor("text/plain", kSubPlain, SystemMimeDatabase()), "txt");
}

}  // namespace
}  // namespace kovax::engine
