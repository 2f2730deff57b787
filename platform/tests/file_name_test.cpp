#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shift_jis.h"

namespace kovax {
namespace {

TEST(LastNameComponent, CutsAtTheLastSeparatorOutsideDoubleByteCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\dir\\x.gif", "x.gif"},
        {"../../etc/passwd", "passwd"},
        {"C:x.gif", "x.gif"},
        {"dir/", ""},
        {"", ""},
        {"\x95\x5c.txt", "\x95\x5c.txt"},           // "表": its second byte is a backslash
        {"x\\\x95\x5c.txt", "\x95\x5c.txt"},
        {"\x95\x5c\\a.txt", "a.txt"},               // a real backslash after the character
        {"\x95", "\x95"},                           // a lead byte at the end is a byte of its own
        {"\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt"},
        // A slash or colon is never a trail byte: after a lead byte it still separates.
        {"\x82/evil.txt", "evil.txt"},
        {"a\x82/../../evil.txt", "evil.txt"},
        {"\x82:evil.txt", "evil.txt"},
        {"\xFC/x", "x"},
        {"\x82\x7F\\x", "x"},                       // 0x7F is no trail byte: the backslash separates
        {"\x82\x80\\x", "x"},                       // 0x82 0x80 is a pair; the backslash after it separates
        {"\x82\x5C/x", "x"},
    };
    for (const auto& [name, last] : cases) EXPECT_EQ(LastNameComponent(name), last) << name;
}

// Whether `text` splits into whole Shift-JIS characters (a lead byte with its trail byte).
bool WholeShiftJis(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsShiftJisLeadByte(static_cast<unsigned char>(text[i]))) continue;
        if (i + 1 >= text.size() || !IsShiftJisTrailByte(static_cast<unsigned char>(text[i + 1]))) return false;
        ++i;
    }
    return true;
}

bool WholeUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x80 && c < 0xC2) return false;
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(FitFileName, ShortNamesStayAndLongOnesKeepTheirExtensionAndStayApart) {
    EXPECT_EQ(FitFileName("report.pdf", 247), "report.pdf");
    EXPECT_EQ(FitFileName(std::string(247, 'a'), 247), std::string(247, 'a'));

    const std::string first = std::string(300, 'a') + "1.pdf";
    const std::string second = std::string(300, 'a') + "2.pdf";
    const std::string fitted = FitFileName(first, 247);
    EXPECT_EQ(fitted.size(), 247u);
    EXPECT_TRUE(fitted.ends_with(".pdf")) << fitted;
    EXPECT_EQ(fitted.substr(0, 200), std::string(200, 'a'));
    EXPECT_NE(FitFileName(second, 247), fitted) << "names cut to one prefix stay apart";
    EXPECT_EQ(FitFileName(first, 247), fitted) << "the same name always gives the same result";
    // An extension too long to be one is cut with the rest.
    const std::string noExtension = "a." + std::string(300, 'b');
    EXPECT_LE(FitFileName(noExtension, 100).size(), 100u);
    EXPECT_EQ(FitFileName(std::string(300, 'c'), 64).size(), 64u);
}

TEST(FitFileName, NeverCutsACharacterInTwo) {
    struct Case {
        const char* what;
        std::string name;
        bool utf8;
    };
    const Case cases[] = {
        {"Shift-JIS kanji", Repeat("\x93\xfa", 200) + ".txt", false},
        {"Shift-JIS after one ASCII byte", "x" + Repeat("\x95\x5c", 200) + ".txt", false},
        {"half-width kana and kanji", Repeat("\xb1\x93\xfa", 150) + ".txt", false},
        {"UTF-8 kanji", Repeat("\xe6\x97\xa5", 150) + ".txt", true},
        {"UTF-8 after one ASCII byte", "x" + Repeat("\xe6\x97\xa5", 150) + ".txt", true},
        {"UTF-8 emoji", Repeat("\xf0\x9f\x98\x80", 100), true},
    };
    for (const Case& c : cases) {
        for (const size_t max : {64u, 100u, 247u}) {
            const std::string fitted = FitFileName(c.name, max);
            const std::string stem = fitted.substr(0, fitted.find('~'));
            EXPECT_LE(fitted.size(), max) << c.what;
            EXPECT_TRUE(WholeShiftJis(stem)) << c.what << " " << max;
            if (c.utf8) {
                EXPECT_TRUE(WholeUtf8(stem)) << c.what << " " << max;
            }
            EXPECT_GE(stem.size() + 16, max - (c.name.ends_with(".txt") ? 4 : 0)) << "cut close to the limit: " << c.what;
        }
    }
}

}  // namespace
}  // namespace kovax
