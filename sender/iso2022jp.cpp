#include "sender/iso2022jp.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kovax::sender {
namespace {

constexpr std::string_view kToDoubleByte = "\x1B$B";
constexpr std::string_view kToSingleByte = "\x1B(J";

constexpr unsigned kVoicedMark = 0xDE;
constexpr unsigned kSemiVoicedMark = 0xDF;
constexpr uint16_t kFullWidthSpace = 0x2121;
constexpr uint16_t kFullWidthVoicedMark = 0x212B;
constexpr uint16_t kFullWidthSemiVoicedMark = 0x212C;

// JIS X 0208 form of each half-width katakana 0xA1-0xDD (JIS X 0201 to JIS X 0208).
constexpr std::array<uint16_t, 0xDD - 0xA1 + 1> kKana = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523,  // A1-A8
    0x2525, 0x2527, 0x2529, 0x2563, 0x2565, 0x2567, 0x2543, 0x213C,  // A9-B0
    0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F,  // B1-B8
    0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F,  // B9-C0
    0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D,  // C1-C8
    0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F,  // C9-D0
    0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569, 0x256A,  // D1-D8
    0x256B, 0x256C, 0x256D, 0x256F, 0x2573,                          // D9-DD
};

// The voiced form of a kana, or 0. In JIS X 0208 it is the next cell for ｶ-ﾄ
// and ﾊ-ﾎ; ｳ's voiced form ヴ stands apart at the end of the row.
uint16_t Voiced(unsigned k) {
    if (k == 0xB3) return 0x2574;
    if ((k >= 0xB6 && k <= 0xC4) || (k >= 0xCA && k <= 0xCE)) return kKana[k - 0xA1] + 1;
    return 0;
}

// The semi-voiced form (ﾊ-ﾎ only, two cells on), or 0.
uint16_t SemiVoiced(unsigned k) { return k >= 0xCA && k <= 0xCE ? kKana[k - 0xA1] + 2 : 0; }

bool IsKana(unsigned b) { return b >= 0xA1 && b <= 0xDF; }

// Lead bytes of the characters that have a JIS X 0208 pair: rows 1-8, NEC row
// 13 (0x87), 16-84, NEC-selected 89-92 (0xED, 0xEE) and the IBM copy (0xFA-0xFC).
bool IsEncodableLead(unsigned b) {
    return (b >= 0x81 && b <= 0x84) || (b >= 0x87 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA) ||
           b == 0xED || b == 0xEE || (b >= 0xFA && b <= 0xFC);
}

// CP932 lead bytes whose rows have no 7-bit pair (unassigned rows and the
// user-defined area): the whole character becomes "?".
bool IsOtherLead(unsigned b) { return b == 0x85 || b == 0x86 || b == 0xEB || b == 0xEC || (b >= 0xEF && b <= 0xF9); }

bool IsTrail(unsigned b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// Position of a trail byte among the 188 valid ones, and back.
unsigned TrailIndex(unsigned s2) { return s2 - 0x40 - (s2 >= 0x80 ? 1 : 0); }
unsigned TrailByte(unsigned index) { return 0x40 + index + (index >= 0x3F ? 1 : 0); }

// The standard Shift-JIS arithmetic for a valid pair.
uint16_t JisOf(unsigned s1, unsigned s2) {
    unsigned j1 = 2 * (s1 - (s1 < 0xA0 ? 0x70 : 0xB0));
    if (s2 < 0x9F) --j1;
    const unsigned j2 = s2 >= 0x9F ? s2 - 0x7E : s2 >= 0x80 ? s2 - 0x20 : s2 - 0x1F;
    return uint16_t(j1 << 8 | j2);
}

// An IBM extension (0xFA40-0xFC4B) as JIS: most characters have a NEC-selected
// copy in rows 89-92, which hold the same 360 kanji in the same order; ten roman
// numerals and four symbols live only in NEC row 13 or row 2. 0 when unassigned.
uint16_t JisOfIbmExtension(unsigned s1, unsigned s2) {
    const unsigned index = (s1 - 0xFA) * 188 + TrailIndex(s2);
    unsigned necSelected;
    if (index < 10) {
        necSelected = 362 + index;  // small roman numerals, 0xEEEF-0xEEF8
    } else if (index < 20) {
        return uint16_t(0x2D35 + (index - 10));  // roman numerals, NEC row 13
    } else if (index < 24) {
        necSelected = 372 + (index - 20);  // not sign, broken bar, quotes: 0xEEF9-0xEEFC
    } else if (index == 24) {
        return 0x2D6A;  // parenthesized "stock company", 0x878A
    } else if (index == 25) {
        return 0x2D62;  // numero sign, 0x8782
    } else if (index == 26) {
        return 0x2D64;  // telephone sign, 0x8784
    } else if (index == 27) {
        return 0x2268;  // because, 0x81E6
    } else if (index < 28 + 360) {
        necSelected = index - 28;
    } else {
        return 0;
    }
    return JisOf(0xED + necSelected / 188, TrailByte(necSelected % 188));
}

class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out) {}

    void Pair(uint16_t jis) {
        if (!doubleByte_) {
            out_ += kToDoubleByte;
            doubleByte_ = true;
        }
        out_ += char(jis >> 8);
        out_ += char(jis & 0xFF);
    }

    void Single(char c) {
        if (doubleByte_) {
            out_ += kToSingleByte;
            doubleByte_ = false;
        }
        out_ += c;
    }

    void End() {
        if (doubleByte_) out_ += kToSingleByte;
        doubleByte_ = false;
    }

private:
    std::string& out_;
    bool doubleByte_ = false;
};

}  // namespace

std::string SjisToIso2022jp(std::string_view sjis) {
    std::string out;
    out.reserve(sjis.size() + sjis.size() / 2 + 8);
    Encoder encoder(out);
    const size_t end = std::min(sjis.find('\0'), sjis.size());
    auto at = [&](size_t i) -> unsigned { return i < end ? static_cast<unsigned char>(sjis[i]) : 0; };

    for (size_t i = 0; i < end;) {
        const unsigned b = at(i);
        if (IsEncodableLead(b) || IsOtherLead(b)) {
            const unsigned s2 = at(i + 1);
            if (s2 == 0) break;  // a lead byte without its trail byte ends the text
            if (!IsTrail(s2)) {
                // A broken pair: its lead becomes "?" and the next byte counts for itself.
                encoder.Single('?');
                ++i;
                continue;
            }
            const uint16_t jis = IsOtherLead(b) ? 0 : b >= 0xFA ? JisOfIbmExtension(b, s2) : JisOf(b, s2);
            if (jis != 0) {
                encoder.Pair(jis);
            } else {
                encoder.Single('?');
            }
            i += 2;
        } else if (IsKana(b)) {
            const unsigned mark = at(i + 1);
            if (b == kVoicedMark || b == kSemiVoicedMark) {
                encoder.Pair(kFullWidthSpace);  // a mark that follows no kana
                ++i;
                continue;
            }
            const uint16_t marked = mark == kVoicedMark       ? Voiced(b)
                                    : mark == kSemiVoicedMark ? SemiVoiced(b)
                                                              : 0;
            if (marked != 0) {
                encoder.Pair(marked);
                i += 2;
            } else {
                encoder.Pair(kKana[b - 0xA1]);
                ++i;
                // A mark the kana has no combined form for stays a mark of its own.
                if (mark == kVoicedMark || mark == kSemiVoicedMark) {
                    encoder.Pair(mark == kVoicedMark ? kFullWidthVoicedMark : kFullWidthSemiVoicedMark);
                    ++i;
                }
            }
        } else if (b >= 0x80) {
            encoder.Single('?');
            ++i;
        } else {
            encoder.Single(char(b));
            ++i;
        }
    }
    encoder.End();
    return out;
}

}  // namespace kovax::sender
