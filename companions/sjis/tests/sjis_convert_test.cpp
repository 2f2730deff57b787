#include "companions/sjis/sjis_convert.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovax::sjis {
namespace {

using Converter = void (*)(std::string_view, std::string&);

// Runs a converter on an output that already holds something, which must stay.
std::string Convert(Converter convert, std::string_view in) {
    std::string out = "held";
    convert(in, out);
    EXPECT_EQ(out.substr(0, 4), "held");
    return out.substr(4);
}

std::string ReadFixture(const std::string& name) {
    std::ifstream file(std::string(KOVAX_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string Repeat(std::string_view piece, int times) {
    std::string s;
    for (int k = 0; k < times; ++k) s += piece;
    return s;
}

// Hex form of a byte string, for readable failures.
std::string Hex(std::string_view s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (!hex.empty()) hex += ' ';
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// The same Japanese text in four encodings; each must come out as the Shift-JIS
// file byte for byte. The text holds kanji, kana, ASCII, a half-width katakana run
// from 0xA1 to 0xDF, circled one (NEC row 13), an IBM extension kanji (JIS row 92
// in the ISO-2022-JP and EUC-JP files) and, in the UTF-8 file, the JIS forms of
// wave dash and minus sign (U+301C, U+2212).
TEST(SjisFixtures, EveryEncodingGivesTheShiftJisFile) {
    const std::string expected = ReadFixture("text.sjis");
    ASSERT_FALSE(expected.empty());
    struct Case {
        const char* file;
        const char* charset;
        Converter direct;
    };
    const Case cases[] = {
        {"text.iso2022jp", "ISO-2022-JP", AppendFromIso2022Jp},
        {"text.eucjp", "EUC-JP", AppendFromEucJp},
        {"text.utf8", "UTF-8", AppendFromUtf8},
        {"text.sjis", "Shift_JIS", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = ReadFixture(c.file);
        std::string out;
        ASSERT_TRUE(AppendFromCharset(c.charset, in, out));
        EXPECT_EQ(Hex(out), Hex(expected));
        if (c.direct != nullptr) {
            EXPECT_EQ(Hex(Convert(c.direct, in)), Hex(expected));
        }
    }
}

struct ByteCase {
    const char* what;
    std::string in;
    std::string expected;
};

void CheckTable(Converter convert, const std::vector<ByteCase>& table) {
    for (const ByteCase& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Hex(Convert(convert, c.in)), Hex(c.expected));
    }
}

using namespace std::string_literals;

TEST(SjisIso2022Jp, ModesAndBrokenInput) {
    const std::vector<ByteCase> cases = {
        {"empty", "", ""},
        {"lone ESC", "\x1b", "?"},
        {"ESC after text", "a\x1b", "a?"},
        {"ESC $ cut off", "\x1b$", "?"},
        {"ESC $ ( cut off", "x\x1b$(", "x?"},
        {"designation alone", "\x1b$B", ""},
        {"escape broken by a line end", "\x1b\r\nb", "?\r\nb"},
        {"escape broken by ESC", "\x1b\x1b(Bz", "?z"},
        {"ESC $ @", "\x1b$@\x24\x22\x1b(B", "\x82\xa0"},
        {"ESC $ ( B", "\x1b$(B\x24\x22\x1b(B", "\x82\xa0"},
        {"odd byte count, end of input", "\x1b$B\x30\x22\x30", "\x88\xa0?"},
        {"odd byte count before ESC", "\x1b$B\x30\x22\x30\x1b(Ba", "\x88\xa0?a"},
        {"pair split by a line end", "\x1b$B\x30\n\x22", "?\n?"},
        {"line ends keep the mode", "\x1b$B\x24\x22\r\n\x24\x24\x1b(B", "\x82\xa0\r\n\x82\xa2"},
        {"space inside double-byte mode", "\x1b$B\x24\x22 \x24\x24", "\x82\xa0 \x82\xa2"},
        {"JIS X 0212: one ? per character", "\x1b$(D\x30\x21\x30\x22\x1b(Bx", "??x"},
        {"GB 2312: one ? per character", "\x1b$A\x30\x21\x1b(Bx", "?x"},
        {"unknown single-byte set", "\x1b(Xab\x1b(Bc", "??c"},
        {"unknown escape", "\x1b.Ax", "?x"},
        {"ESC & @ announcer", "\x1b&@\x1b$B\x24\x22\x1b(B", "\x82\xa0"},
        {"8-bit bytes", "a\xb1\x82\xa0", "a???"},
        {"ESC ( I kana, 0x21-0x5F only", "\x1b(I\x21\x5f\x60\x1b(B", "\xa1\xdf?"},
        {"SO/SI kana", "a\x0e\x31\x5f\x0fz", "a\xb1\xdfz"},
        {"SO kana over double-byte mode", "\x1b$B\x0e\x31\x0f\x24\x22", "\xb1\x82\xa0"},
        {"ESC ( J is ASCII", "\x1b(J\\~\x1b(B", "\\~"},
        {"NUL passes", "a\0b"s, "a\0b"s},
        {"row 13 circled one", "\x1b$B\x2d\x21", "\x87\x40"},
        {"row 13 duplicate folds to row 2", "\x1b$B\x2d\x70", "\x81\xe0"},
        {"row 89 first kanji to the IBM copy", "\x1b$B\x79\x21", "\xfa\x5c"},
        {"rows 93-94 keep the arithmetic", "\x1b$B\x7e\x7e", "\xef\xfc"},
    };
    CheckTable(AppendFromIso2022Jp, cases);
}

TEST(SjisEucJp, BrokenInput) {
    const std::vector<ByteCase> cases = {
        {"lead byte at end", "\xa4", "?"},
        {"lead byte before ASCII", "\xa4z", "?z"},
        {"two-byte", "\xa4\xa2", "\x82\xa0"},
        {"SS2 kana", "\x8e\xb1\x8e\xa1\x8e\xdf", "\xb1\xa1\xdf"},
        {"SS2 beyond kana", "\x8e\xe0", "?"},
        {"SS2 at end", "\x8e", "?"},
        {"SS2 before ASCII", "\x8ez", "?z"},
        {"SS3 character", "\x8f\xb0\xa1z", "?z"},
        {"SS3 cut after one byte", "\x8f\xb0", "?"},
        {"SS3 broken by ASCII", "\x8f\xb0z", "?z"},
        {"SS3 alone", "\x8f", "?"},
        {"bytes no sequence starts with", "\x80\xa0\xff", "???"},
        {"ESC passes as a control", "\x1b$B", "\x1b$B"},
        {"row 92 to the IBM copy", "\xfc\xe2", "\xfb\xfc"},
    };
    CheckTable(AppendFromEucJp, cases);
}

TEST(SjisUtf8, InvalidAndUnmappable) {
    const std::vector<ByteCase> cases = {
        {"overlong NUL", "\xc0\x80", "??"},
        {"overlong three-byte", "\xe0\x80\x80", "???"},
        {"cut-off three-byte", "\xe3\x81", "?"},
        {"cut-off three-byte before ASCII", "\xe3\x81z", "?z"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"stray continuation", "\x80", "?"},
        {"0xFF", "\xff", "?"},
        {"emoji", "\xf0\x9f\x98\x80", "?"},
        {"emoji between kana", "\xe3\x81\x82\xf0\x9f\x98\x80\xe3\x81\x84", "\x82\xa0?\x82\xa2"},
        {"cut-off emoji", "\xf0\x9f\x98", "?"},
        {"two-byte letter CP932 lacks", "\xc3\xa9", "?"},
        {"unmappable then invalid", "\xc3\xa9\xff\xe3\x81\x82", "??\x82\xa0"},
        {"half-width katakana", "\xef\xbd\xb6", "\xb6"},
        {"ASCII and NUL", "a\0~\\"s, "a\0~\\"s},
    };
    CheckTable(AppendFromUtf8, cases);
}

// Characters whose Unicode mapping differs between JIS and Microsoft tables; both
// forms must give the code Japanese mail uses.
TEST(SjisUtf8, JisAndMicrosoftFormsMeet) {
    const std::vector<ByteCase> cases = {
        {"U+301C wave dash", "\xe3\x80\x9c", "\x81\x60"},
        {"U+FF5E fullwidth tilde", "\xef\xbd\x9e", "\x81\x60"},
        {"U+2212 minus sign", "\xe2\x88\x92", "\x81\x7c"},
        {"U+FF0D fullwidth hyphen-minus", "\xef\xbc\x8d", "\x81\x7c"},
        {"U+2016 double vertical line", "\xe2\x80\x96", "\x81\x61"},
        {"U+2225 parallel to", "\xe2\x88\xa5", "\x81\x61"},
        {"U+00A2 cent", "\xc2\xa2", "\x81\x91"},
        {"U+00A3 pound", "\xc2\xa3", "\x81\x92"},
        {"U+00AC not", "\xc2\xac", "\x81\xca"},
        {"U+2014 em dash", "\xe2\x80\x94", "\x81\x5c"},
        {"U+2015 horizontal bar", "\xe2\x80\x95", "\x81\x5c"},
        {"U+9AD9 IBM extension kanji", "\xe9\xab\x99", "\xfb\xfc"},
    };
    CheckTable(AppendFromUtf8, cases);
}

TEST(SjisCharset, NamesReachTheirConverter) {
    // Inputs that only the named converter turns into the expected bytes.
    const std::string iso2022 = "\x1b$B\x24\x22\x1b(B";
    const std::string euc = "\xa4\xa2";
    const std::string sjis_vendor = "\x87\x90\xed\x40";  // copied, not folded
    const std::string utf8 = "\xe3\x81\x82";
    struct Case {
        const char* charset;
        std::string in;
        std::string expected;
    };
    const Case cases[] = {
        {"ISO-2022-JP", iso2022, "\x82\xa0"},
        {"iso-2022-jp", iso2022, "\x82\xa0"},
        {"csISO2022JP", iso2022, "\x82\xa0"},
        {"EUC-JP", euc, "\x82\xa0"},
        {"x-euc-jp", euc, "\x82\xa0"},
        {"Shift_JIS", sjis_vendor, sjis_vendor},
        {"shift-jis", sjis_vendor, sjis_vendor},
        {"SJIS", sjis_vendor, sjis_vendor},
        {"x-sjis", sjis_vendor, sjis_vendor},
        {"cp932", sjis_vendor, sjis_vendor},
        {"Windows-31J", sjis_vendor, sjis_vendor},
        {"MS_Kanji", sjis_vendor, sjis_vendor},
        {"UTF-8", utf8, "\x82\xa0"},
        {"utf8", utf8, "\x82\xa0"},
        {"US-ASCII", "a\xe9~", "a?~"},
        {"us-ascii", "\x1b$B", "\x1b$B"},
        {"ISO-8859-1", "Caf\xe9 \xa7\xb0", "Caf? \x81\x98\x81\x8b"},
        {"latin1", std::string(3000, '\xa7'), Repeat("\x81\x98", 3000)},  // more than one buffer
        {"iso-8859-15", "\xa4", "?"},                                     // euro sign
        {"windows-1252", "\x93x\x94\x81", "\x81\x67x\x81\x68?"},          // 0x81 is unassigned
        {"UTF-16BE", "\x30\x42\xd8\x3d\xde\x00", "\x82\xa0?"},
        {"EUC-KR", "\xb0\xa1", "?"},               // hangul
        {"eucJP-ms", "\x8f\xf3\xf3", "\xfa\x40"},  // IBM extension through the C library
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        EXPECT_TRUE(IsSupportedCharset(c.charset));
        std::string out = "held";
        ASSERT_TRUE(AppendFromCharset(c.charset, c.in, out));
        EXPECT_EQ(Hex(out), Hex("held" + c.expected));
    }
}

// Pages ask for references: every character CP932 lacks still reaches the
// browser, while invalid input stays "?", as it is no character.
TEST(SjisCharset, MissingCharactersAsReferences) {
    struct Case {
        const char* charset;
        std::string in;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF-8", "\xe3\x81\x82\xf0\x9f\x98\x80!", "\x82\xa0&#x1F600;!"},
        {"UTF-8", "caf\xc3\xa9 \xff", "caf&#xE9; ?"},
        {"ISO-8859-1", "Caf\xe9", "Caf&#xE9;"},
        {"iso-8859-15", "\xa4", "&#x20AC;"},
        {"ISO-2022-JP-1", "\x1b$B\x24\x22\x1b(B", "\x82\xa0"},
        {"ISO-2022-JP-2", "\x1b$(D\x2b\x21\x1b(B", "&#xE1;"},  // JIS X 0212
        {"ISO-2022-JP-3", "\x1b$(Q\x24\x22\x1b(B", "\x82\xa0"},
        {"x-sjis", "\x82\xa0", "\x82\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        EXPECT_TRUE(IsSupportedCharset(c.charset));
        std::string out;
        ASSERT_TRUE(AppendFromCharset(c.charset, c.in, out, Missing::kReference));
        EXPECT_EQ(Hex(out), Hex(c.expected));
    }
    std::string plain;
    AppendFromUtf8("\xf0\x9f\x98\x80", plain);
    EXPECT_EQ(plain, "?");
}

// CP932 holds the yen sign and the overline only as 0x5C and 0x7E, which every
// browser reads back as backslash and tilde: a price "¥1,280" would show as
// "\\1,280". Pages get references, texts the full-width forms.
TEST(SjisCharset, YenSignAndOverlineNeverBecomeBackslashOrTilde) {
    const struct {
        const char* charset;
        std::string in;
        std::string page;
        std::string text;
    } cases[] = {
        {"UTF-8", "\xc2\xa5" "1,280", "&#xA5;1,280", "\x81\x8f" "1,280"},
        {"UTF-8", "a\xe2\x80\xbe" "b", "a&#x203E;b", "a\x81\x50" "b"},
        {"UTF-8", "\\~\xe3\x81\x82\xc2\xa5", "\\~\x82\xa0&#xA5;", "\\~\x82\xa0\x81\x8f"},
        {"ISO-8859-1", "\xa5" "5", "&#xA5;5", "\x81\x8f" "5"},
        {"windows-1252", "\xa5", "&#xA5;", "\x81\x8f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + Hex(c.in));
        std::string page, text;
        ASSERT_TRUE(AppendFromCharset(c.charset, c.in, page, Missing::kReference));
        ASSERT_TRUE(AppendFromCharset(c.charset, c.in, text, Missing::kQuestionMark));
        EXPECT_EQ(Hex(page), Hex(c.page));
        EXPECT_EQ(Hex(text), Hex(c.text));
    }
    // In the in-place form too, never longer than the input.
    std::string out;
    AppendFromUtf8("\xc2\xa5\xe2\x80\xbe", out);
    EXPECT_EQ(Hex(out), Hex("\x81\x8f\x81\x50"));
}

// A converter kept open from an earlier call must start afresh.
TEST(SjisCharset, StatefulCharsetStartsInItsInitialState) {
    std::string first;
    ASSERT_TRUE(AppendFromCharset("ISO-2022-JP-2", "\x1b$B\x24\x22", first));
    EXPECT_EQ(Hex(first), Hex("\x82\xa0"));
    std::string second;
    ASSERT_TRUE(AppendFromCharset("ISO-2022-JP-2", "ab", second));
    EXPECT_EQ(second, "ab");
}

TEST(SjisCharset, UnknownNamesAppendNothing) {
    for (const char* name : {"", "x-no-such-charset", "utf-8//TRANSLIT", "UTF-8,CP932", "../../x",
                             "iso 8859 1", "utf-8\n"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsSupportedCharset(name));
        std::string out = "held";
        EXPECT_FALSE(AppendFromCharset(name, "abc", out));
        EXPECT_EQ(out, "held");
    }
}

// Every JIS X 0208 code: ISO-2022-JP and EUC-JP agree, and wherever the C
// library's eucJP-ms table knows the character (rows 1-84, NEC row 13), the
// arithmetic gives what its CP932 table gives for the same character.
TEST(SjisArithmetic, AgreesWithTheLibraryTables) {
    iconv_t cd = iconv_open("UTF-8", "EUC-JP-MS");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int compared = 0;
    for (unsigned j1 = 0x21; j1 <= 0x7E; ++j1) {
        for (unsigned j2 = 0x21; j2 <= 0x7E; ++j2) {
            const std::string jis = {static_cast<char>(j1), static_cast<char>(j2)};
            const std::string euc = {static_cast<char>(j1 | 0x80), static_cast<char>(j2 | 0x80)};
            const std::string from_euc = Convert(AppendFromEucJp, euc);
            ASSERT_EQ(from_euc.size(), 2u);
            ASSERT_EQ(Hex(Convert(AppendFromIso2022Jp, "\x1b$B" + jis)), Hex(from_euc)) << Hex(jis);
            if (j1 >= 0x21 + 84) continue;  // rows 85-94 are user-defined in eucJP-ms
            char utf8[8];
            char* in = const_cast<char*>(euc.data());
            char* dst = utf8;
            std::size_t in_left = 2, dst_left = sizeof utf8;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &in, &in_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) continue;
            const std::string_view unicode(utf8, sizeof utf8 - dst_left);
            EXPECT_EQ(Hex(from_euc), Hex(Convert(AppendFromUtf8, unicode))) << "JIS " << Hex(jis);
            ++compared;
        }
    }
    iconv_close(cd);
    EXPECT_GE(compared, 6879 + 83);  // JIS X 0208 plus NEC row 13
}

// Rows 89-92 (the NEC-selected IBM extensions) against the IBM codes the same
// characters have in CP932.
TEST(SjisArithmetic, NecSelectedRowsFoldToIbmCodes) {
    struct Case {
        const char* what;
        unsigned jis;
        unsigned sjis;
    };
    const Case cases[] = {
        {"first kanji, U+7E8A (0xED40)", 0x7921, 0xFA5C},
        {"last with lead 0xFA, U+6D6F (0xEDE0)", 0x7A62, 0xFAFC},
        {"first with lead 0xFB, U+6D96 (0xEDE1)", 0x7A63, 0xFB40},
        {"end of lead 0xED, U+72B1 (0xEDFC)", 0x7A7E, 0xFB5B},
        {"start of lead 0xEE, U+72BE (0xEE40)", 0x7B21, 0xFB5C},
        {"U+9AD9 (0xEEE0)", 0x7C62, 0xFBFC},
        {"last kanji, U+9ED1 (0xEEEC)", 0x7C6E, 0xFC4B},
        {"unassigned 0xEEED stays", 0x7C6F, 0xEEED},
        {"small roman one", 0x7C71, 0xFA40},
        {"small roman ten", 0x7C7A, 0xFA49},
        {"fullwidth not sign", 0x7C7B, 0x81CA},
        {"fullwidth broken bar", 0x7C7C, 0xFA55},
        {"fullwidth quotation mark", 0x7C7E, 0xFA57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string euc = {static_cast<char>((c.jis >> 8) | 0x80),
                                 static_cast<char>((c.jis & 0xFF) | 0x80)};
        const std::string expected = {static_cast<char>(c.sjis >> 8),
                                      static_cast<char>(c.sjis & 0xFF)};
        EXPECT_EQ(Hex(Convert(AppendFromEucJp, euc)), Hex(expected));
    }
}

// Output never longer than input, and no read past the input (the input sits in
// a heap block of exactly its size, so ASan sees any overrun).
TEST(SjisLength, NeverGrowsOnArbitraryBytes) {
    static constexpr unsigned char kAlphabet[] = {
        0x1B, '$',  '(',  ')',  '&',  '@',  'B',  'J',  'I',  'D',  0x0E, 0x0F, 0x21, 0x30,
        0x5F, 0x7E, 0x7F, '\r', '\n', ' ',  0x00, 0x80, 0x8E, 0x8F, 0xA1, 0xB0, 0xDF, 0xE0,
        0xE3, 0xED, 0xEE, 0xF0, 0xF4, 0xFC, 0xFE, 0xFF, 0xC2, 0xC3, 0x9F, 0xBF, 0x82, 0x9C};
    struct Named {
        const char* name;
        Converter convert;
    };
    const Named converters[] = {
        {"ISO-2022-JP", AppendFromIso2022Jp},
        {"EUC-JP", AppendFromEucJp},
        {"UTF-8", AppendFromUtf8},
        {"US-ASCII",
         [](std::string_view in, std::string& out) { AppendFromCharset("us-ascii", in, out); }},
    };
    std::mt19937 rng(2047);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = length(rng);
        auto block = std::make_unique<char[]>(n);
        for (std::size_t k = 0; k < n; ++k) block[k] = static_cast<char>(kAlphabet[pick(rng)]);
        const std::string_view in(block.get(), n);
        for (const Named& c : converters) {
            std::string out;
            c.convert(in, out);
            ASSERT_LE(out.size(), n) << c.name << ": " << Hex(in);
        }
    }
}

// Descriptors are per thread; threads converting at once, through more charsets
// than a thread keeps open, must each get their own correct results.
TEST(SjisThreads, ConcurrentConversionsAndCacheTurnover) {
    struct Job {
        const char* charset;
        std::string in;
        std::string expected;
    };
    const std::vector<Job> jobs = {
        {"iso-8859-1", "\xa7", "\x81\x98"},    {"iso-8859-2", "\xa7", "\x81\x98"},
        {"iso-8859-7", "\xc1", "\x83\x9f"},    {"koi8-r", "\xe1", "\x84\x40"},
        {"windows-1251", "\xc0", "\x84\x40"},  {"windows-1252", "\x93", "\x81\x67"},
        {"iso-8859-5", "\xb0", "\x84\x40"},    {"cp1253", "\xc1", "\x83\x9f"},
        {"iso-8859-15", "\xb0", "\x81\x8b"},   {"UTF-16LE", "\x42\x30", "\x82\xa0"},
        {"utf-8", "\xe3\x81\x82", "\x82\xa0"}, {"euc-kr", "\xa1\xa2", "\x81\x41"},
    };
    // Every other conversion uses one anchor charset, which must stay open while the
    // others come and go.
    auto work = [&jobs](int seed, int* failures) {
        for (int round = 0; round < 200; ++round) {
            const std::size_t pick = round % 2 == 0 ? seed : seed + 1 + round / 2;
            const Job& job = jobs[pick % jobs.size()];
            std::string out;
            if (!AppendFromCharset(job.charset, job.in, out) || out != job.expected) ++*failures;
        }
    };
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t * 5, &failures[t]);
    for (std::thread& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    // Same on this thread, so any wrong expectation shows by name.
    for (const Job& job : jobs) {
        std::string out;
        EXPECT_TRUE(AppendFromCharset(job.charset, job.in, out)) << job.charset;
        EXPECT_EQ(Hex(out), Hex(job.expected)) << job.charset;
    }
}

}  // namespace
}  // namespace kovax::sjis
