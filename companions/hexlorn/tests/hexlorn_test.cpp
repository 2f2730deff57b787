/*
 * Tests Hexlorn by running a table of header values through it and comparing the results with
 * expected Shift-JIS bytes. Each call works on a heap buffer sized exactly to the string, so an
 * address sanitizer reports any access past the NUL. Results are compared through Hex, so
 * differing bytes show up readably in failure messages. Further tests cover how the length
 * argument is clamped to the string, that a negative length or a null text is ignored, and that
 * the function can be looked up by name in the loaded shared library.
 */
#include "companions/hexlorn/hexlorn.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shift-JIS
const std::string kNichi = "\x93\xfa";  // sun
const std::string kHon = "\x96\x7b";    // book
const std::string kGo = "\x8c\xea";     // word
// Six bytes, three two-byte characters; the expected result of most Japanese cases below.
const std::string kNihongo = kNichi + kHon + kGo;
// Four two-byte characters, the Shift-JIS form of the UTF-8 name in the "name and address" case.
const std::string kYamadaTaro = "\x8e\x52\x93\x63\x91\xbe\x98\x59";

// Runs Hexlorn on a heap copy of exactly strlen + 1 bytes, so ASan sees a read or
// write past the string; returns the new length and the buffer's string.
struct Result {
    int32_t length;
    std::string text;
};

// The length is passed apart from the string so tests can give one longer or shorter than the
// text; building Result::text from the buffer stops at its first NUL.
Result CallHexlorn(const std::string& in, int32_t length) {
    auto buffer = std::make_unique<char[]>(in.size() + 1);
    std::memcpy(buffer.get(), in.c_str(), in.size() + 1);
    const int32_t n = Hexlorn(buffer.get(), length);
    return {n, buffer.get()};
}

Result CallHexlorn(const std::string& in) {
    return CallHexlorn(in, static_cast<int32_t>(in.size()));
}

// Keeps printable ASCII and writes every other byte as "<xx>", so "\x93\xfa" reads "<93><fa>";
// space (0x20) also becomes "<20>", which makes dropped or kept blanks visible.
std::string Hex(const std::string& s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x21 && b <= 0x7E) {
            hex += c;
        } else {
            hex += '<';
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
            hex += '>';
        }
    }
    return hex;
}

struct Case {
    const char* what;
    std::string in;
    std::string expected;
};

// The 36 base64 symbols decode to 27 bytes of 0xB0, each two bytes in CP932, so 54 bytes would
// replace this 53-byte word; the case expects the word kept as it is.
const std::string kLatinDegrees = "=?iso-8859-1?B?sLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCw?=";

// A word that fails is expected byte for byte, yet an "=?" inside it can still begin a good word,
// as "malformed start, good word inside" shows.
const std::vector<Case> kCases = {
    // Charsets and encodings.
    {"ISO-2022-JP B, as mailers send it", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", kNihongo},
    {"iso-2022-jp, lower-case b", "=?iso-2022-jp?b?GyRCRnxLXDhsGyhC?=", kNihongo},
    {"ISO-2022-JP over two folded words",
     "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=\r\n =?ISO-2022-JP?B?GyRCOGwbKEI=?=", kNihongo},
    {"UTF-8 B", "=?UTF-8?B?5pel5pys6Kqe?=", kNihongo},
    {"utf-8 q, hex either case", "=?utf-8?q?=E6=97=A5=e6=9c=ac_x?=", kNichi + kHon + " x"},
    {"EUC-JP B", "=?EUC-JP?B?xvzL3Ljs?=", kNihongo},
    {"Shift_JIS B", "=?Shift_JIS?B?k/qWe4zq?=", kNihongo},
    {"SHIFT_JIS Q", "=?SHIFT_JIS?Q?=93=FA?=", kNichi},
    {"us-ascii Q", "=?us-ascii?Q?Hello_World?=", "Hello World"},
    {"US-ASCII with an 8-bit byte", "=?US-ASCII?Q?a=E9?=", "a?"},
    {"ISO-8859-1 Q", "=?ISO-8859-1?Q?Caf=E9_=A7?=", "Caf? \x81\x98"},
    {"iso-8859-1 B that fits", "=?iso-8859-1?B?sLCw?=", "\x81\x8b\x81\x8b\x81\x8b"},
    {"RFC 2231 language", "=?UTF-8*ja?B?5pel?=", kNichi},
    {"emoji", "=?UTF-8?B?8J+YgA==?=", "?"},
    {"half-width katakana", "=?UTF-8?B?776D7729776E?=", "\xc3\xbd\xc4"},
    {"unpadded base64, cut-off character", "=?UTF-8?B?5pel5g?=", kNichi + "?"},
    // White space between words.
    {"blank between words", "=?UTF-8?B?5pel?= =?UTF-8?B?5pys?=", kNichi + kHon},
    {"tab between words", "=?UTF-8?B?5pel?=\t=?UTF-8?B?5pys?=", kNichi + kHon},
    {"CRLF fold between words", "=?UTF-8?B?5pel?=\r\n\t=?UTF-8?B?5pys?=", kNichi + kHon},
    {"nothing between words", "=?UTF-8?B?5pel?==?UTF-8?B?5pys?=", kNichi + kHon},
    {"character split across words", "=?UTF-8?B?5pel5g==?= =?UTF-8?B?nKzoqp4=?=", kNihongo},
    {"split across B and Q, charset case differs",
     "=?UTF-8?B?5pel5g==?= =?utf-8?Q?=9C=AC?=", kNichi + kHon},
    {"different charsets side by side",
     "=?ISO-2022-JP?B?GyRCRnwbKEI=?= =?UTF-8?B?5pys?=", kNichi + kHon},
    {"words next to plain text", "Re: =?UTF-8?B?5pel?= abc", "Re: " + kNichi + " abc"},
    {"words glued to plain text", "[ml:12]=?UTF-8?B?5pel?=x", "[ml:12]" + kNichi + "x"},
    {"two groups", "=?UTF-8?B?5pel?= and\r\n =?UTF-8?B?5pys?=", kNichi + " and\r\n " + kHon},
    {"name and address", "=?UTF-8?B?5bGx55Sw5aSq6YOO?= <taro@example.jp>",
     kYamadaTaro + " <taro@example.jp>"},
    // Left as they are.
    {"empty", "", ""},
    {"plain text", "Hello, world", "Hello, world"},
    {"Shift-JIS text", kNihongo + " =?", kNihongo + " =?"},
    {"stray =? and ?=", "a =? b ?= c =?", "a =? b ?= c =?"},
    {"bad base64 character", "=?UTF-8?B?5p!l?=", "=?UTF-8?B?5p!l?="},
    {"base64 one symbol over", "=?UTF-8?B?5pel5?=", "=?UTF-8?B?5pel5?="},
    {"base64 padding that does not complete", "=?UTF-8?B?5pel=?=", "=?UTF-8?B?5pel=?="},
    {"base64 data after padding", "=?UTF-8?B?5g==5pel?=", "=?UTF-8?B?5g==5pel?="},
    {"missing ?=", "=?UTF-8?B?5pel", "=?UTF-8?B?5pel"},
    {"missing final =", "x =?UTF-8?B?5pel?", "x =?UTF-8?B?5pel?"},
    {"empty charset", "=??B?5pel?=", "=??B?5pel?="},
    {"empty charset before a language", "=?*ja?B?5pel?=", "=?*ja?B?5pel?="},
    {"unknown encoding letter", "=?UTF-8?X?5pel?=", "=?UTF-8?X?5pel?="},
    {"two-letter encoding", "=?UTF-8?BQ?5pel?=", "=?UTF-8?BQ?5pel?="},
    {"encoding letter not followed by ?", "=?UTF-8?Bx5pel?=", "=?UTF-8?Bx5pel?="},
    {"unknown charset", "=?x-klingon?B?5pel?=", "=?x-klingon?B?5pel?="},
    {"Q = without hex", "=?UTF-8?Q?a=ZZ?=", "=?UTF-8?Q?a=ZZ?="},
    {"Q = cut off", "=?UTF-8?Q?a=4?=", "=?UTF-8?Q?a=4?="},
    {"blank inside a word", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
    {"empty encoded text", "=?UTF-8?B?\?=", "=?UTF-8?B?\?="},
    {"malformed word between good ones", "=?UTF-8?B?5pel?= =?x-klingon?B?5pel?= =?UTF-8?B?5pys?=",
     kNichi + " =?x-klingon?B?5pel?= " + kHon},
    {"malformed start, good word inside", "=?UTF-8?B?=?UTF-8?B?5pel?=", "=?UTF-8?B?" + kNichi},
    {"decoded NUL", "=?UTF-8?Q?a=00b?=", "a?b"},
    {"decoding would be longer", "=?UTF-8?B?5pel?= x " + kLatinDegrees,
     kNichi + " x " + kLatinDegrees},
};

TEST(Hexlorn, DecodesInPlace) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Result r = CallHexlorn(c.in);
        EXPECT_EQ(Hex(r.text), Hex(c.expected));
        // The length must match the text up to its first NUL, which is why a decoded NUL is
        // expected as "?".
        EXPECT_EQ(r.length, static_cast<int32_t>(r.text.size()));
        // In-place decoding must never grow the text.
        EXPECT_LE(r.text.size(), c.in.size());
    }
}

TEST(Hexlorn, LengthIsTakenDefensively) {
    const std::string word = "=?UTF-8?B?5pel?=";
    // Longer than the string: stops at the NUL (the buffer ends there).
    EXPECT_EQ(Hex(CallHexlorn(word, 1000).text), Hex(kNichi));
    EXPECT_EQ(CallHexlorn(word, 1000).length, 2);
    // Shorter than the string: only that much is read, and the result ends there.
    const Result prefix = CallHexlorn(word + "tail", static_cast<int32_t>(word.size()));
    EXPECT_EQ(Hex(prefix.text), Hex(kNichi));
    EXPECT_EQ(prefix.length, 2);
    // Without its final '=' the word is malformed and kept, but the result still ends at the given
    // length, 15 bytes.
    const Result cut = CallHexlorn(word, static_cast<int32_t>(word.size() - 1));
    EXPECT_EQ(cut.text, word.substr(0, word.size() - 1));
    EXPECT_EQ(cut.length, static_cast<int32_t>(word.size() - 1));
    // Negative: nothing happens.
    const Result negative = CallHexlorn(word, -1);
    EXPECT_EQ(negative.text, word);
    EXPECT_EQ(negative.length, 0);
    EXPECT_EQ(Hexlorn(nullptr, 5), 0);
}

// Callers look the function up by name in the shared library.
TEST(Hexlorn, SharedLibraryExportsTheFunction) {
    // RTLD_NOLOAD returns a handle only if the library is already loaded, as it is when this
    // binary links against it; the final dlclose releases just this reference.
    void* library = dlopen("libhexlorn.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    using Fn = int32_t (*)(char*, int32_t);
    auto fn = reinterpret_cast<Fn>(dlsym(library, "Hexlorn"));
    ASSERT_NE(fn, nullptr);
    // The exported symbol must be the same function the test links against.
    EXPECT_EQ(fn, &Hexlorn);
    char text[] = "=?UTF-8?B?5pys?=";
    // "5pys" decodes to the UTF-8 form of one character, which becomes two Shift-JIS bytes.
    EXPECT_EQ(fn(text, static_cast<int32_t>(std::strlen(text))), 2);
    EXPECT_EQ(std::string(text), kHon);
    dlclose(library);
}

}  // namespace
