/*
 * Builds the sort keys behind the book's listing order. A reading or name arrives in Shift-JIS and
 * goes to UTF-8 through SjisToUtf8, then is decoded to code points. NormaliseKana folds katakana,
 * half-width forms, full-width ASCII and case together, and joins voicing marks onto the kana
 * before them. MakeSortKey picks the group from the first normalised character. It builds primary
 * from the plain forms PlainKana gives and keeps the exact text as secondary for the tie-break.
 */
#include "extensions/addressbook/reading_order.h"

#include <cstdint>

#include "extensions/addressbook/text_encoding.h"

namespace kovax::addressbook {

namespace {

// Decodes UTF-8 without checking continuation bytes. A lead byte with too few bytes after it, or
// any byte below 0xC0, becomes a code point of its own value. Example: E3 81 82 gives (3 << 12) |
// (1 << 6) | 2 = 0x3042.
std::u32string CodePoints(std::string_view s) {
    std::u32string out;
    const auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[k])); };
    for (size_t i = 0; i < s.size();) {
        const uint32_t c = b(i);
        if (c >= 0xF0 && i + 3 < s.size()) {
            out += char32_t(((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F));
            i += 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            out += char32_t(((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F));
            i += 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            out += char32_t(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
            i += 2;
        } else {
            out += char32_t(c);
            ++i;
        }
    }
    return out;
}

// Half-width katakana U+FF66..U+FF9D as full-width katakana.
const std::u32string& HalfWidthKana() {
    // Indexed by c - 0xFF66 in NormaliseKana, so the literal must list the full-width forms in the
    // half-width block's order.
    static const std::u32string table = CodePoints(
        "ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン");
    return table;
}

bool IsHiragana(char32_t c) { return c >= 0x3041 && c <= 0x3096; }

// The hiragana that take the voiced mark, and the row that takes the semi-voiced one.
bool TakesVoicing(char32_t c) {
    // Each voiced kana is its plain one plus 1 (0x304B + 1 = 0x304C). The 0x306F row steps by 3
    // because each plain kana there is followed by its voiced and semi-voiced forms. 0x3046 is
    // handled apart because its voiced form sits at 0x3094.
    return (c >= 0x304B && c <= 0x3062 && (c - 0x304B) % 2 == 0) ||
           (c >= 0x3064 && c <= 0x3069 && (c - 0x3064) % 2 == 0) ||
           (c >= 0x306F && c <= 0x307D && (c - 0x306F) % 3 == 0) || c == 0x3046;
}
bool TakesSemiVoicing(char32_t c) { return c >= 0x306F && c <= 0x307D && (c - 0x306F) % 3 == 0; }

// A voiced, semi-voiced or small kana as its plain one.
char32_t PlainKana(char32_t c) {
    switch (c) {
        case 0x3041: case 0x3043: case 0x3045: case 0x3047: case 0x3049: return c + 1;
        case 0x3063: case 0x3083: case 0x3085: case 0x3087: case 0x308E: return c + 1;
        case 0x3094: return 0x3046;
        case 0x3095: return 0x304B;
        case 0x3096: return 0x3051;
        default: break;
    }
    if (c >= 0x304C && c <= 0x3062 && (c - 0x304B) % 2 == 1) return c - 1;
    if (c >= 0x3065 && c <= 0x3069 && (c - 0x3064) % 2 == 1) return c - 1;
    // Rounds down to the row's plain kana: 0x3071 gives 0x306F + (2 / 3) * 3 = 0x306F.
    if (c >= 0x306F && c <= 0x307D) return 0x306F + (c - 0x306F) / 3 * 3;
    return c;
}

}  // namespace

std::u32string NormaliseKana(std::string_view utf8) {
    std::u32string out;
    for (char32_t c : CodePoints(utf8)) {
        if (c >= 0xFF66 && c <= 0xFF9D) c = HalfWidthKana()[c - 0xFF66];
        // A mark joins the last character already output, which is already hiragana by then. So
        // half-width 0xFF76 becomes 0x30AB and then 0x304B, and the following 0xFF9E turns it into
        // 0x304C. A mark with nothing it can join falls through and is kept as a character.
        if ((c == 0xFF9E || c == 0x309B || c == 0x3099) && !out.empty() && TakesVoicing(out.back())) {
            out.back() = out.back() == 0x3046 ? 0x3094 : out.back() + 1;
            continue;
        }
        if ((c == 0xFF9F || c == 0x309C || c == 0x309A) && !out.empty() && TakesSemiVoicing(out.back())) {
            out.back() += 2;
            continue;
        }
        // The folds run in this order so a full-width capital first becomes ASCII and is then
        // lowered.
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c >= 0x30A1 && c <= 0x30F6) c -= 0x60;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == ' ' || c == 0x3000 || c == 0x30FB || c == 0xFF65 || c == '\t') continue;
        out += c;
    }
    return out;
}

SortKey MakeSortKey(std::string_view name, std::string_view reading) {
    SortKey key;
    key.name = std::string(name);
    const std::u32string text = NormaliseKana(SjisToUtf8(reading.empty() ? name : reading));
    // Only the first character chooses the group. A key left in group 2 keeps primary and
    // secondary empty, so such entries order by their name bytes alone.
    if (!text.empty() && IsHiragana(text.front())) {
        key.group = 0;
    } else if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') {
        key.group = 1;
    } else {
        return key;
    }
    key.secondary = text;
    key.primary.reserve(text.size());
    // A voiced or small kana counts as its plain form in primary. Only among equal primaries does
    // secondary decide, and there a voiced kana, one code point higher, sorts after its plain one.
    for (char32_t c : text) key.primary += IsHiragana(c) ? PlainKana(c) : c;
    return key;
}

}  // namespace kovax::addressbook
