/*
 * Checks ConvertToSjis3, DetectJapaneseEncoding and the ToShiftJis wrapper against reference
 * fixtures and hand-written byte cases. Each conversion runs in two calling conventions: the
 * bridge's, with a zero-filled buffer and a size one past the text, and the engine's, with size
 * equal to the length and the string's own NUL after it. Both must return the strlen of the result
 * and never a longer text. Further tests cover null, zero and negative sizes, stopping at the
 * first NUL, the std::string form that cuts at that NUL, and random byte mixes that must never
 * grow.
 */
#include "companions/velmasto/velmasto.h"

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companions/velmasto/japanese_encoding.h"
#include "companions/velmasto/shift_jis_string.h"

namespace {

using kovax::velmasto::DetectJapaneseEncoding;
using kovax::velmasto::JapaneseEncoding;

// Reads the whole fixture in binary mode, so CR LF and high bytes come back as stored. A missing
// file fails through EXPECT_TRUE but still returns an empty string, so the comparisons that follow
// fail instead of crashing.
std::string ReadFixture(const std::string& name) {
    std::ifstream file(std::string(KOVAX_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Calls the converter the way the request bridge does: a zero-filled buffer of
// length + 2 bytes and size = length + 1. Checks the contract on the way.
std::string ConvertLikeTheBridge(const std::string& in) {
    // The buffer is one byte longer than `size`. Two zero bytes follow the text: the first lies
    // inside `size`, where strnlen stops, and the second lies beyond it.
    std::vector<char> buffer(in.size() + 2, '\0');
    std::memcpy(buffer.data(), in.data(), in.size());
    const int32_t length = ConvertToSjis3(buffer.data(), static_cast<int32_t>(in.size() + 1));
    // Matching strlen holds only when the converter put its terminator exactly at the returned
    // length. A text with an embedded NUL also shows that the converter stopped at that NUL.
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
    EXPECT_LE(static_cast<size_t>(length), in.size());
    // The result is cut by the returned length, not by the buffer's NUL, so a wrong length shows
    // up as a mismatch.
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// The way the message engine does: size = length, the NUL just past it.
std::string ConvertLikeTheEngine(std::string in) {
    // A std::string always keeps a NUL after its last byte, so passing the size without it still
    // leaves the converter a terminator to stop at.
    const int32_t length = ConvertToSjis3(in.data(), static_cast<int32_t>(in.size()));
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(in.c_str()));
    // The result is built from c_str, so anything after the terminator the converter wrote, such
    // as leftovers of a longer input, is dropped.
    return std::string(in.c_str());
}

// Each reference text is stored in four encodings. All four must come out as the .sjis file
// through both calling conventions and through ToShiftJis, so the .sjis input must also survive
// unchanged.
TEST(Velmasto, EveryEncodingOfTheReferenceTextsGivesTheShiftJisFile) {
  // "text": the mixed reference; "halfwidth": half-width katakana whose
  // Shift-JIS bytes are valid EUC-JP too; "kanji": "Re:驕", whose Shift-JIS
  // bytes look like a UTF-8 sequence cut off.
  for (const std::string name : {"text", "halfwidth", "kanji"}) {
    const std::string expected = ReadFixture(name + ".sjis");
    for (const char* ext : {".iso2022jp", ".eucjp", ".utf8", ".sjis"}) {
        const std::string file = name + ext;
        const std::string in = ReadFixture(file);
        EXPECT_EQ(ConvertLikeTheBridge(in), expected) << file;
        EXPECT_EQ(ConvertLikeTheEngine(in), expected) << file;
        std::string text = in;
        // ASSERT stops this file's checks when ToShiftJis refuses, rather than comparing an
        // untouched string.
        ASSERT_TRUE(kovax::velmasto::ToShiftJis(text)) << file;
        EXPECT_EQ(text, expected) << file;
    }
  }
}

// One parameterised case: the input bytes, the converter's expected output and the verdict
// DetectJapaneseEncoding must give. `what` only labels the case in the source; the test names come
// from the index.
struct Case {
    const char* what;
    std::string in;
    std::string out;
    JapaneseEncoding detected;
};

class VelmastoCases : public ::testing::TestWithParam<Case> {};

// Detection and conversion are checked separately, so a failing case shows whether the verdict or
// the bytes went wrong.
TEST_P(VelmastoCases, RecognisesAndConverts) {
    const Case& c = GetParam();
    EXPECT_EQ(DetectJapaneseEncoding(c.in), c.detected);
    EXPECT_EQ(ConvertLikeTheBridge(c.in), c.out);
}

// Names are built as "case" plus the parameter index, because gtest names may hold only letters,
// digits and underscores, and the labels carry spaces. Reordering the list therefore renames the
// cases.
INSTANTIATE_TEST_SUITE_P(
    Texts, VelmastoCases,
    ::testing::Values(
        Case{"plain ASCII, control characters included", "USER=taro&TYPE=SEND\t\r\n",
             "USER=taro&TYPE=SEND\t\r\n", JapaneseEncoding::kAscii},
        Case{"an escape that designates no JIS set stays", "\x1b[1mbold\x1b[0m", "\x1b[1mbold\x1b[0m",
             JapaneseEncoding::kAscii},
        Case{"ISO-2022-JP in mixed ASCII", "a\x1b$B$\"\x1b(Bz", "a\x82\xa0z",
             JapaneseEncoding::kIso2022Jp},
        Case{"ISO-2022-JP half-width katakana set", "\x1b(I12\x1b(B", "\xb1\xb2",
             JapaneseEncoding::kIso2022Jp},
        Case{"ISO-2022-JP with JIS X 0201 Roman", "\x1b(Jabc\x1b(B", "abc", JapaneseEncoding::kIso2022Jp},
        Case{"ISO-2022-JP JIS X 0212 character", "\x1b$(D0!\x1b(B", "?", JapaneseEncoding::kIso2022Jp},
        Case{"UTF-8 hiragana and ASCII", "x\xe3\x81\x82y", "x\x82\xa0y", JapaneseEncoding::kUtf8},
        Case{"UTF-8 character Shift-JIS lacks", "\xf0\x9f\x98\x80!", "?!", JapaneseEncoding::kUtf8},
        Case{"UTF-8 cut off at the end", "\xe3\x81\x82\xe3\x81", "\x82\xa0?", JapaneseEncoding::kUtf8},
        Case{"UTF-8 half-width katakana", "\xef\xbd\xb1", "\xb1", JapaneseEncoding::kUtf8},
        Case{"EUC-JP hiragana", "\xa4\xa2\xa4\xa4", "\x82\xa0\x82\xa2", JapaneseEncoding::kEucJp},
        Case{"EUC-JP kanji then hiragana", "\xc6\xfc\xcb\xdc\xa4\xce", "\x93\xfa\x96\x7b\x82\xcc",
             JapaneseEncoding::kEucJp},
        Case{"EUC-JP half-width katakana", "\x8e\xb1 \xa4\xa2", "\xb1 \x82\xa0", JapaneseEncoding::kEucJp},
        Case{"Shift-JIS hiragana stays", "\x82\xa0\x82\xa2", "\x82\xa0\x82\xa2",
             JapaneseEncoding::kShiftJis},
        Case{"Shift-JIS half-width katakana that is also valid EUC-JP stays", "\xb1\xb2",
             "\xb1\xb2", JapaneseEncoding::kShiftJis},
        Case{"Shift-JIS with a trail byte in the ASCII range", "\x95\x5c\x8e\xa6", "\x95\x5c\x8e\xa6",
             JapaneseEncoding::kShiftJis},
        Case{"bytes valid in no encoding stay", "\xff\x80\xfe", "\xff\x80\xfe",
             JapaneseEncoding::kShiftJis},
        Case{"Shift-JIS kanji E0-EA lead after ASCII is no cut-off UTF-8", "Re:\xe9\x81", "Re:\xe9\x81",
             JapaneseEncoding::kShiftJis},
        Case{"Shift-JIS kanji E0-EA lead alone", "\xe0\xa0", "\xe0\xa0", JapaneseEncoding::kShiftJis},
        Case{"half-width katakana run valid as EUC-JP kanji stays", "\xb6\xc0\xb6\xc5\xa5\xc3\xbd\xc4",
             "\xb6\xc0\xb6\xc5\xa5\xc3\xbd\xc4", JapaneseEncoding::kShiftJis},
        Case{"half-width katakana with ASCII", "Re: \xc3\xde\xb0\xc0 OK", "Re: \xc3\xde\xb0\xc0 OK",
             JapaneseEncoding::kShiftJis},
        Case{"EUC-JP katakana run that reads as half-width Shift-JIS", "\xa5\xc6\xa5\xb9\xa5\xc8",
             "\x83\x65\x83\x58\x83\x67", JapaneseEncoding::kEucJp},
        Case{"EUC-JP hiragana that reads as Shift-JIS", "\xa4\xa2\xa4\xea\xa4\xac\xa4\xc8\xa4\xa6",
             "\x82\xa0\x82\xe8\x82\xaa\x82\xc6\x82\xa4", JapaneseEncoding::kEucJp},
        Case{"EUC-JP second-level kanji after ASCII", "Re:\xf1\xe1", "Re:\xe9\x81", JapaneseEncoding::kEucJp}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// A null pointer, a size of zero and a negative size each return 0 before the buffer is touched,
// so "abc" keeps both its bytes and its terminator.
TEST(Velmasto, NullAndEmptyInputsLeaveTheBufferAlone) {
    EXPECT_EQ(ConvertToSjis3(nullptr, 10), 0);
    char text[] = "abc";
    EXPECT_EQ(ConvertToSjis3(text, 0), 0);
    EXPECT_EQ(ConvertToSjis3(text, -5), 0);
    EXPECT_STREQ(text, "abc");
}

// Size 5 covers both halves of the text, but strnlen stops at the NUL at index 2. Only the first
// two bytes are converted, the NUL stays where it is, and the bytes after it remain as they were.
TEST(Velmasto, ReadsNoFurtherThanTheFirstNul) {
    char text[] = "\xa4\xa2\0\xa4\xa4";
    EXPECT_EQ(ConvertToSjis3(text, 5), 2);
    EXPECT_EQ(std::string(text, 2), "\x82\xa0");
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(std::string(text + 3, 2), "\xa4\xa4");
}

// ToShiftJis resizes the string to the returned length, so an embedded NUL and everything after it
// are cut away. The empty string returns true without calling the library.
TEST(Velmasto, StringFormEndsAtTheFirstNulAsTheLibraryReadsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {std::string("\xa4\xa2\0\xa4\xa4", 5), "\x82\xa0"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        ASSERT_TRUE(kovax::velmasto::ToShiftJis(text));
        EXPECT_EQ(text, out);
    }
}

TEST(Velmasto, ArbitraryBytesNeverGrowAndStayTerminated) {
    // The fixed seed makes all 3000 rounds repeat identically, so a failure can be reproduced.
    std::mt19937 random(2026);
    const std::string pieces[] = {"\x1b$B", "\x1b(I", "\x1b(B", "\xe3\x81\x82", "\xa4\xa2", "\x82\xa0",
                                  "\x8e", "\x8f", "\xff", "a", "\x0e", "\x0f", "\xf0\x9f"};
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        // Each input has between 0 and 11 parts, so the empty input is tried too.
        const int count = static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) {
            // One part in three is a single random byte from 1 to 255, never 0, so no NUL ends the
            // text early. The other parts are whole pieces from the escape, multi-byte and
            // lone-byte list.
            if (random() % 3 == 0) {
                in += static_cast<char>(random() % 255 + 1);
            } else {
                in += pieces[random() % std::size(pieces)];
            }
        }
        // Here `size` excludes the pushed NUL. The converter's terminator write at `length`
        // therefore lands at most on that byte.
        std::vector<char> buffer(in.begin(), in.end());
        buffer.push_back('\0');
        const int32_t length = ConvertToSjis3(buffer.data(), static_cast<int32_t>(in.size()));
        // The result is never longer than the input and is terminated exactly at the returned
        // length.
        ASSERT_LE(static_cast<size_t>(length), in.size());
        ASSERT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
    }
}

}  // namespace
