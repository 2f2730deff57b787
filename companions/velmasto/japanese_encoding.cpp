#include "companions/velmasto/japanese_encoding.h"

#include <cstdint>

namespace kovax::velmasto {

namespace {

constexpr unsigned char kEsc = 0x1B;

uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// ESC $ @, ESC $ B, ESC $ ( D, ESC ( B, ESC ( J, ESC ( I (RFC 1468 and the
// half-width katakana set mail from Windows uses).
bool HasJisDesignation(std::string_view s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (At(s, i) != kEsc) continue;
        const char a = s[i + 1], b = s[i + 2];
        if (a == '$' && (b == '@' || b == 'B')) return true;
        if (a == '$' && b == '(' && i + 3 < s.size() && s[i + 3] == 'D') return true;
        if (a == '(' && (b == 'B' || b == 'J' || b == 'I')) return true;
    }
    return false;
}

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
// True only when at least one multi-byte sequence occurs.
bool IsUtf8(std::string_view s) {
    bool multiByte = false;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = At(s, i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        for (size_t k = 1; k <= need; ++k) {
            // A sequence cut off by the end of the text (a value cut short) still
            // counts; the converter turns the remnant into "?".
            if (i + k >= s.size()) return multiByte || k > 1;
            const uint8_t t = At(s, i + k);
            if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return false;
        }
        multiByte = true;
        i += need + 1;
    }
    return multiByte;
}

struct EucReading {
    bool valid = true;
    bool hasKana = false;  // hiragana or katakana rows (lead 0xA4, 0xA5)
};

EucReading ReadAsEucJp(std::string_view s) {
    EucReading r;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = At(s, i);
        auto trail = [&](size_t k, uint8_t lo, uint8_t hi) {
            return i + k < s.size() && At(s, i + k) >= lo && At(s, i + k) <= hi;
        };
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xA1 && c <= 0xFE && trail(1, 0xA1, 0xFE)) {
            if (c == 0xA4 || c == 0xA5) r.hasKana = true;
            i += 2;
        } else if (c == 0x8E && trail(1, 0xA1, 0xDF)) {
            i += 2;
        } else if (c == 0x8F && trail(1, 0xA1, 0xFE) && trail(2, 0xA1, 0xFE)) {
            i += 3;
        } else {
            r.valid = false;
            return r;
        }
    }
    return r;
}

// Shift-JIS as CP932 assigns it: leads in the unassigned rows, or 0xFC past its
// last character, do not count as valid.
bool IsShiftJis(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = At(s, i);
        if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) {
            ++i;
            continue;
        }
        const bool lead = (c >= 0x81 && c <= 0x84) || (c >= 0x87 && c <= 0x9F) ||
                          (c >= 0xE0 && c <= 0xEA) || (c >= 0xED && c <= 0xEE) ||
                          (c >= 0xF0 && c <= 0xFC);
        if (!lead || i + 1 >= s.size()) return false;
        const uint8_t t = At(s, i + 1);
        if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
        if (c == 0xFC && t > 0x4B) return false;
        i += 2;
    }
    return true;
}

}  // namespace

JapaneseEncoding DetectJapaneseEncoding(std::string_view text) {
    bool highBit = false;
    for (const char ch : text) {
        if (static_cast<uint8_t>(ch) >= 0x80) {
            highBit = true;
            break;
        }
    }
    if (!highBit) {
        return HasJisDesignation(text) ? JapaneseEncoding::kIso2022Jp : JapaneseEncoding::kAscii;
    }
    if (IsUtf8(text)) return JapaneseEncoding::kUtf8;
    const EucReading euc = ReadAsEucJp(text);
    if (!euc.valid) return JapaneseEncoding::kShiftJis;
    // Text valid both ways: real EUC-JP text nearly always holds hiragana or
    // katakana, whose leads read in Shift-JIS as the rarely typed half-width
    // punctuation "､" and "･".
    if (!IsShiftJis(text) || euc.hasKana) return JapaneseEncoding::kEucJp;
    return JapaneseEncoding::kShiftJis;
}

bool AppendRecognised(std::string_view in, std::string& out, sjis::Missing missing) {
    switch (DetectJapaneseEncoding(in)) {
        case JapaneseEncoding::kIso2022Jp: sjis::AppendFromIso2022Jp(in, out); return true;
        case JapaneseEncoding::kEucJp: sjis::AppendFromEucJp(in, out); return true;
        case JapaneseEncoding::kUtf8: sjis::AppendFromUtf8(in, out, missing); return true;
        case JapaneseEncoding::kAscii:
        case JapaneseEncoding::kShiftJis: return false;
    }
    return false;
}

}  // namespace kovax::velmasto
