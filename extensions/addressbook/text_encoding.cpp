/*
 * Finds the encoding of uploaded bytes, turns them into UTF-8, and converts between UTF-8 and
 * Shift-JIS for the book. DetectTextEncoding checks byte order marks first, then a zero-byte count
 * for unmarked UTF-16, and leaves the rest to the Japanese detector. DecodeToUtf8 takes that
 * result and passes ISO-2022-JP and EUC-JP through Shift-JIS before the last step to UTF-8.
 * CharsetToUtf8 tries a named charset first and falls back to detecting and decoding.
 */
#include "extensions/addressbook/text_encoding.h"

#include <algorithm>
#include <cstdint>

#include "companions/sjis/sjis_convert.h"
#include "companions/sjis/sjis_to_utf8.h"
#include "companions/velmasto/japanese_encoding.h"
#include "platform/ascii_text.h"
#include "platform/shift_jis.h"

namespace kovax::addressbook {

namespace {

// Reads a byte as unsigned, so values from 0x80 up compare and shift as 0–255 and not as negative
// chars.
uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Text of ASCII characters in UTF-16 has a zero byte at every other place; real
// text of any other kind hardly ever has even one NUL.
bool LooksLikeUtf16(std::string_view bytes, bool& littleEndian) {
    // The sample is the even-sized prefix, at most 4096 bytes, so each step reads a whole two-byte
    // unit. Fewer than 4 bytes (two units) is too little to judge.
    const size_t sample = std::min<size_t>(bytes.size() & ~size_t(1), 4096);
    if (sample < 4) return false;
    size_t zeroEven = 0, zeroOdd = 0;
    for (size_t i = 0; i < sample; i += 2) {
        zeroEven += At(bytes, i) == 0;
        zeroOdd += At(bytes, i + 1) == 0;
    }
    const size_t pairs = sample / 2;
    // Mostly ASCII (names may be all kanji, but the punctuation and addresses are not).
    if (zeroOdd * 10 >= pairs * 3 && zeroEven * 20 < pairs) {
        littleEndian = true;
        return true;
    }
    // The same test with the places swapped gives big-endian. Text that passes neither is left to
    // the other detectors.
    if (zeroEven * 10 >= pairs * 3 && zeroOdd * 20 < pairs) {
        littleEndian = false;
        return true;
    }
    return false;
}

std::string Utf16ToUtf8(std::string_view bytes, bool littleEndian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](size_t i) -> uint32_t {
        return littleEndian ? At(bytes, i) | (At(bytes, i + 1) << 8) : (At(bytes, i) << 8) | At(bytes, i + 1);
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const uint32_t u = unit(i);
        // A high surrogate joins the next unit only when four bytes remain and that unit is a low
        // surrogate. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra i +=
        // 2 skips the low unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
                i += 2;
                continue;
            }
        }
        // A surrogate left unpaired here, high or low, is written as U+FFFD.
        AppendUtf8(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, out);
    }
    // An odd last byte has no partner to make a unit, so it becomes a single '?'.
    if (i < bytes.size()) out += '?';
    return out;
}

bool IsUtf8Name(std::string_view charset) {
    return EqualsIgnoreCase(charset, "utf-8") || EqualsIgnoreCase(charset, "utf8");
}

}  // namespace

TextEncoding DetectTextEncoding(std::string_view bytes) {
    // The marks decide first; the UTF-16 zero-count test runs only on unmarked bytes.
    if (bytes.starts_with("\xEF\xBB\xBF")) return TextEncoding::kUtf8Bom;
    if (bytes.starts_with("\xFF\xFE")) return TextEncoding::kUtf16Le;
    if (bytes.starts_with("\xFE\xFF")) return TextEncoding::kUtf16Be;
    bool littleEndian = false;
    if (LooksLikeUtf16(bytes, littleEndian)) return littleEndian ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
    switch (velmasto::DetectJapaneseEncoding(bytes)) {
        case velmasto::JapaneseEncoding::kAscii: return TextEncoding::kAscii;
        case velmasto::JapaneseEncoding::kIso2022Jp: return TextEncoding::kIso2022Jp;
        case velmasto::JapaneseEncoding::kEucJp: return TextEncoding::kEucJp;
        case velmasto::JapaneseEncoding::kUtf8: return TextEncoding::kUtf8;
        case velmasto::JapaneseEncoding::kShiftJis: return TextEncoding::kShiftJis;
    }
    return TextEncoding::kShiftJis;
}

std::string DecodeToUtf8(std::string_view bytes, TextEncoding encoding) {
    std::string sjis;
    switch (encoding) {
        case TextEncoding::kAscii:
        case TextEncoding::kUtf8: return std::string(bytes);
        // The mark is dropped only when it is really there, so kUtf8Bom given unmarked bytes
        // returns them whole.
        case TextEncoding::kUtf8Bom: return std::string(bytes.substr(bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0));
        case TextEncoding::kUtf16Le:
        case TextEncoding::kUtf16Be: {
            const bool le = encoding == TextEncoding::kUtf16Le;
            const bool bom = bytes.starts_with(le ? "\xFF\xFE" : "\xFE\xFF");
            return Utf16ToUtf8(bytes.substr(bom ? 2 : 0), le);
        }
        case TextEncoding::kShiftJis: return sjis::ShiftJisToUtf8(bytes);
        // ISO-2022-JP and EUC-JP are first written as Shift-JIS into `sjis`, then converted like a
        // Shift-JIS file.
        case TextEncoding::kIso2022Jp: sjis::AppendFromIso2022Jp(bytes, sjis); return sjis::ShiftJisToUtf8(sjis);
        case TextEncoding::kEucJp: sjis::AppendFromEucJp(bytes, sjis); return sjis::ShiftJisToUtf8(sjis);
    }
    return std::string(bytes);
}

const char* EncodingName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::kAscii: return "ASCII";
        case TextEncoding::kUtf8: return "UTF-8";
        case TextEncoding::kUtf8Bom: return "UTF-8 (BOM)";
        case TextEncoding::kUtf16Le: return "UTF-16LE";
        case TextEncoding::kUtf16Be: return "UTF-16BE";
        case TextEncoding::kShiftJis: return "Shift_JIS";
        case TextEncoding::kIso2022Jp: return "ISO-2022-JP";
        case TextEncoding::kEucJp: return "EUC-JP";
    }
    return "";
}

void AppendUtf8(uint32_t cp, std::string& out) {
    // Picks the 1- to 4-byte form by range. U+3042 is under 0x10000 and gives E3 81 82: 0xE0|3,
    // then 0x80|(0xC1&0x3F), then 0x80|0x02.
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string CharsetToUtf8(std::string_view bytes, std::string_view charset) {
    // A UTF-8 name returns the bytes unchanged with no detection. An empty name skips the
    // converter and goes straight to detection, and so does a name the converter refuses.
    if (IsUtf8Name(charset)) return std::string(bytes);
    std::string sjis;
    if (!charset.empty() && sjis::AppendFromCharset(charset, bytes, sjis)) return sjis::ShiftJisToUtf8(sjis);
    return DecodeToUtf8(bytes, DetectTextEncoding(bytes));
}

std::string Utf8ToSjis(std::string_view utf8, size_t* lost) {
    std::string out;
    sjis::AppendFromUtf8(utf8, out, sjis::Missing::kQuestionMark);
    if (lost != nullptr) {
        // Losses are counted as the '?' the conversion added, minus those already in the input.
        // "a?" plus one character CP932 lacks gives before 1, after 2, lost 1. The difference is
        // clamped at zero.
        const auto before = std::count(utf8.begin(), utf8.end(), '?');
        const auto after = std::count(out.begin(), out.end(), '?');
        *lost = after > before ? size_t(after - before) : 0;
    }
    return out;
}

std::string SjisToUtf8(std::string_view sjis) { return sjis::ShiftJisToUtf8(sjis); }

size_t SjisCutLength(std::string_view text, size_t limit) {
    size_t end = 0;
    while (end < text.size()) {
        // A lead byte counts as two only when a byte follows it; a lead byte at the very end
        // counts as one. Bytes 82 A0 41 with limit 2 give 2, because the 'A' would make 3. With
        // limit 1 the result is 0, never half a character.
        const size_t width = IsShiftJisLeadByte(At(text, end)) && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit) break;
        end += width;
    }
    return end;
}

}  // namespace kovax::addressbook
