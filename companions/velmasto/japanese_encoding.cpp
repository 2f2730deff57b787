#include "companions/velmasto/japanese_encoding.h"

#include <cstdint>
#include <vector>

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
            // A sequence cut off by the end of the text (a value cut short)
            // counts only after a whole one: a Shift-JIS kanji with lead
            // 0xE0-0xEA and trail 0x80-0xBF ("Re:驕") reads like a cut one.
            if (i + k >= s.size()) return multiByte;
            const uint8_t t = At(s, i + k);
            if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return false;
        }
        multiByte = true;
        i += need + 1;
    }
    return multiByte;
}

// How plausible a reading of the text is as Japanese: each character scores by
// how common its kind is in real text, weighed per byte so that a reading in
// one-byte characters and one in two-byte characters compare fairly. Kana
// count fully only in runs: a lone half-width or katakana character is what a
// misreading of the other encoding gives ("ｶﾀｶﾅ･ﾃｽﾄ" as EUC-JP is "鏡凝ッ縦",
// EUC-JP "テスト" as Shift-JIS "･ﾆ･ｹ･ﾈ"). None when the text is invalid in
// that encoding.
enum class Kind : uint8_t { kOther, kHalfWidth, kKatakana };

struct Reading {
    bool valid = true;
    int score = 0;
};

// Adds the run scores of the characters of `kind`: `longRun` each in a run of
// three or more, `shortRun` each in a run of two, `lone` for one alone.
int RunScore(const std::vector<Kind>& kinds, Kind kind, int longRun, int shortRun, int lone) {
    int score = 0;
    for (size_t k = 0; k < kinds.size();) {
        if (kinds[k] != kind) {
            ++k;
            continue;
        }
        size_t end = k;
        while (end < kinds.size() && kinds[end] == kind) ++end;
        const int length = int(end - k);
        score += length * (length >= 3 ? longRun : length == 2 ? shortRun : lone);
        k = end;
    }
    return score;
}

Reading ReadAsEucJp(std::string_view s) {
    Reading r;
    std::vector<Kind> kinds;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = At(s, i);
        auto trail = [&](size_t k, uint8_t lo, uint8_t hi) {
            return i + k < s.size() && At(s, i + k) >= lo && At(s, i + k) <= hi;
        };
        if (c < 0x80) {
            kinds.push_back(Kind::kOther);
            ++i;
        } else if (c >= 0xA1 && c <= 0xFE && trail(1, 0xA1, 0xFE)) {
            Kind kind = Kind::kOther;
            if (c == 0xA1 || c == 0xA3) r.score += 2;         // punctuation, full-width letters
            else if (c == 0xA4) r.score += 4;                 // hiragana
            else if (c == 0xA5) kind = Kind::kKatakana;
            else if (c >= 0xB0 && c <= 0xCF) r.score += 4;    // first-level kanji
            else if (c >= 0xD0 && c <= 0xF4) r.score += 2;    // second-level kanji
            kinds.push_back(kind);
            i += 2;
        } else if (c == 0x8E && trail(1, 0xA1, 0xDF)) {
            kinds.push_back(Kind::kHalfWidth);
            i += 2;
        } else if (c == 0x8F && trail(1, 0xA1, 0xFE) && trail(2, 0xA1, 0xFE)) {
            kinds.push_back(Kind::kOther);
            i += 3;
        } else {
            r.valid = false;
            return r;
        }
    }
    // Half-width kana in EUC-JP take two bytes each, and their Shift-JIS
    // reading is a row of kanji of one lead byte (0x8E): a long run outweighs it.
    r.score += RunScore(kinds, Kind::kKatakana, 4, 4, 1) + RunScore(kinds, Kind::kHalfWidth, 5, 2, 1);
    return r;
}

// Shift-JIS as CP932 assigns it: leads in the unassigned rows, or 0xFC past its
// last character, do not count as valid.
Reading ReadAsShiftJis(std::string_view s) {
    Reading r;
    std::vector<Kind> kinds;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = At(s, i);
        if (c < 0x80) {
            kinds.push_back(Kind::kOther);
            ++i;
            continue;
        }
        if (c >= 0xA1 && c <= 0xDF) {
            // The punctuation 0xA1-0xA5 ("｡｢｣､･") scores nothing: EUC-JP kana
            // leads read as "､" and "･".
            kinds.push_back(c >= 0xA6 ? Kind::kHalfWidth : Kind::kOther);
            ++i;
            continue;
        }
        const bool lead = (c >= 0x81 && c <= 0x84) || (c >= 0x87 && c <= 0x9F) ||
                          (c >= 0xE0 && c <= 0xEA) || (c >= 0xED && c <= 0xEE) ||
                          (c >= 0xF0 && c <= 0xFC);
        if (!lead || i + 1 >= s.size()) {
            r.valid = false;
            return r;
        }
        const uint8_t t = At(s, i + 1);
        if (t < 0x40 || t == 0x7F || t > 0xFC || (c == 0xFC && t > 0x4B)) {
            r.valid = false;
            return r;
        }
        if (c == 0x81) r.score += 2;
        else if (c == 0x82) r.score += t >= 0x9F ? 4 : 2;                     // hiragana, letters
        else if (c == 0x83 && t <= 0x96) r.score += 4;                        // katakana
        else if ((c >= 0x89 && c <= 0x97) || (c == 0x88 && t >= 0x9F) || (c == 0x98 && t <= 0x72))
            r.score += 4;                                                     // first-level kanji
        else if ((c >= 0x99 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA) || (c == 0x98 && t >= 0x9F))
            r.score += 2;                                                     // second-level kanji
        kinds.push_back(Kind::kOther);
        i += 2;
    }
    r.score += RunScore(kinds, Kind::kHalfWidth, 2, 2, 0);
    return r;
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
    const Reading euc = ReadAsEucJp(text);
    if (!euc.valid) return JapaneseEncoding::kShiftJis;
    const Reading sjis = ReadAsShiftJis(text);
    // Valid both ways: the more plausible reading of the whole text, Shift-JIS
    // (what the system writes) on a tie.
    if (!sjis.valid || euc.score > sjis.score) return JapaneseEncoding::kEucJp;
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
