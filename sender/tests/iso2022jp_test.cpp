/*
 * Tests SjisToIso2022jp with three approaches: a table of inputs with exact expected bytes, a
 * sweep of every half-width katakana, and a seeded random round trip through the sjis decoder. The
 * last two convert both sides to UTF-8 through iconv's CP932 table and compare characters rather
 * than bytes. That way, the widening of kana and the decoder's choice between duplicated codes do
 * not count as differences.
 */
#include "sender/iso2022jp.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "companions/sjis/sjis_convert.h"

namespace kovax::sender {
namespace {

// These are the escape sequences that enter and leave double-byte mode, and each double-byte run
// in the expected output is wrapped in them.
const std::string kIn = "\x1B$B";
const std::string kOut = "\x1B(J";

// Jis("0!") gives kIn + "0!" + kOut, which is one run.
std::string Jis(const std::string& pairs) { return kIn + pairs + kOut; }

struct Case {
    const char* name;
    std::string sjis;
    std::string expected;
};

TEST(SjisToIso2022jp, Cases) {
    // The cases fix these rules: an unconvertible code becomes one '?', a lead byte at the end or
    // before a NUL is dropped, a NUL ends the text, a line end closes a run, and a kana followed
    // by a sound mark becomes one character where a combined form exists and two otherwise.
    const std::vector<Case> cases = {
        {"ascii unchanged", "Hello, world.\n", "Hello, world.\n"},
        {"empty", "", ""},
        {"kanji at both ends", "\x88\x9F", Jis("0!")},
        {"kanji letter kanji", "\x88\x9F" "A\x88\x9F", Jis("0!") + "A" + Jis("0!")},
        {"kanji and kana share one escape", "\x88\x9F\xB1\x83\x41", Jis("0!%\"%\"")},
        {"line end leaves double-byte mode", "\x88\x9F\nx", Jis("0!") + "\nx"},
        {"voiced ka", "\xB6\xDE", Jis("%,")},
        {"semi-voiced ha", "\xCA\xDF", Jis("%Q")},
        {"voiced u is vu", "\xB3\xDE", Jis("%t")},
        {"voiced mark on a kana without a voiced form", "\xB1\xDE", Jis("%\"!+")},
        {"semi-voiced mark on ka", "\xB6\xDF", Jis("%+!,")},
        {"marks after the last table entries", "\xA5\xDF\xB0\xDE", Jis("!&!,!<!+")},
        {"lone voiced mark", "\xDE", Jis("!!")},
        {"punctuation kana", "\xA1\xA2\xA3\xA4", Jis("!#!V!W!\"")},
        {"NEC row 13 circled one", "\x87\x40", Jis("-!")},
        {"NEC row 13 then its trail byte is not read alone", "\x87\x41" "a", Jis("-\"") + "a"},
        {"NEC-selected kanji", "\xED\x40\xEE\xEC", Jis("y!|n")},
        {"IBM kanji become NEC-selected rows", "\xFA\x5C\xFC\x4B", Jis("y!|n")},
        {"IBM small roman numeral", "\xFA\x40", Jis("|q")},
        {"IBM roman numeral becomes row 13", "\xFA\x4A", Jis("-5")},
        {"IBM stock company sign becomes row 13", "\xFA\x58", Jis("-j")},
        {"IBM because becomes row 2", "\xFA\x5B", Jis("\"h")},
        {"unassigned IBM code", "\xFC\x4C", "?"},
        {"unassigned row", "\x85\x40x", "?x"},
        {"user-defined area", "\xF0\x40", "?"},
        {"lead byte with a broken trail byte", "\x88\x0A", "?\n"},
        {"high single bytes", "\x80\xA0\xFD\xFF", "????"},
        {"lead byte before the end is dropped", "a\x88", "a"},
        {"lead byte before a NUL is dropped", std::string("\x88\0b", 3), ""},
        {"text ends at a NUL", std::string("a\0b", 3), "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(SjisToIso2022jp(c.sjis), c.expected) << c.name;
}

// CP932 text as UTF-8 through the C library's table; empty when a code is unassigned.
std::string Utf8(const std::string& cp932) {
    // An empty result makes the comparisons below fail or skip a pick; it never yields a false
    // match.
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == iconv_t(-1)) return {};
    // Each CP932 byte yields at most three UTF-8 bytes, so one call fits the whole input.
    std::string out(cp932.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(cp932.data());
    size_t inLeft = cp932.size();
    char* to = out.data();
    size_t toLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    // A single unassigned or broken code empties the whole result.
    if (rc == size_t(-1)) return {};
    out.resize(out.size() - toLeft);
    return out;
}

// The full-width forms of the half-width katakana 0xA1-0xDD, in UTF-8 (three bytes each).
const std::string kWideKana =
    "。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテト"
    "ナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン";

// Each character is three bytes long, so k = 0xA2 selects bytes 3 to 5, which is the second
// character.
std::string WideKana(unsigned char k) { return kWideKana.substr((k - 0xA1) * 3, 3); }

TEST(SjisToIso2022jp, EveryHalfWidthKanaIsWidened) {
    std::string kana;
    // The range stops at 0xDD, which leaves out the sound marks, so no kana combines here.
    for (int b = 0xA1; b <= 0xDD; ++b) kana += char(b);
    std::string back;
    sjis::AppendFromIso2022Jp(SjisToIso2022jp(kana), back);
    EXPECT_EQ(Utf8(back), kWideKana);
}

// Random text of assigned characters from every double-byte range the encoder
// handles, with ASCII and half-width kana between them, comes back from our
// decoder as the same characters (the decoder widens the kana and prefers the
// IBM copy of duplicated characters, so the comparison is by character).
TEST(SjisToIso2022jp, RoundTripThroughTheDecoder) {
    struct Range {
        unsigned firstLead, lastLead;
    };
    const Range ranges[] = {{0x81, 0x84}, {0x88, 0x9F}, {0xE0, 0xEA}, {0x87, 0x87}, {0xED, 0xEE}, {0xFA, 0xFC}};
    // A fixed seed makes every run draw the same text, so a failing round can be reproduced.
    std::mt19937 random(20260715);
    auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(random); };

    for (int round = 0; round < 200; ++round) {
        std::string source, expected;  // expected in UTF-8
        for (int n = 0; n < 60; ++n) {
            // About one pick in ten is ASCII, one in ten is a kana, and eight in ten are
            // double-byte codes.
            const unsigned kind = pick(0, 9);
            if (kind == 0) {
                const char c = char(pick(0x20, 0x7E));
                source += c;
                expected += c;
            } else if (kind == 1) {
                // Kana without sound marks; the marks have their own cases.
                const unsigned char k = pick(0xA1, 0xDD);
                source += char(k);
                expected += WideKana(k);
            } else {
                const Range& r = ranges[pick(0, std::size(ranges) - 1)];
                std::string pair = {char(pick(r.firstLead, r.lastLead)), char(pick(0x40, 0xFC))};
                const std::string character = Utf8(pair);
                // Skipped picks add nothing, so a round may hold fewer than 60 characters.
                if (static_cast<unsigned char>(pair[1]) == 0x7F || character.empty()) continue;
                source += pair;
                expected += character;
            }
        }
        const std::string jis = SjisToIso2022jp(source);
        // Every output byte must be 7-bit.
        for (const char c : jis) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "round " << round;
        std::string back;
        sjis::AppendFromIso2022Jp(jis, back);
        ASSERT_EQ(Utf8(back), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace kovax::sender
