#pragma once
// The order the book is listed in (あいうえお order). Each entry sorts by its
// reading, or by its name when it has none:
//  1. texts that start with kana, in the order of the Japanese syllabary: katakana
//     and hiragana, half-width and full-width are the same; voiced and small kana
//     count first as their plain kana (がっこう among か), then as themselves;
//  2. texts that start with a Latin letter, A to Z ignoring case (full-width
//     letters as their ASCII ones);
//  3. everything else (kanji names without a reading, digits, signs) by the
//     Shift-JIS bytes of the name, which for common kanji is their JIS order, by
//     reading.
// Ties go by the name's bytes.
#include <compare>
#include <string>
#include <string_view>

namespace kovax::addressbook {

struct SortKey {
    int group = 2;          // 0 kana, 1 Latin, 2 other
    std::u32string primary;  // plain kana or lower-case letters
    std::u32string secondary;
    std::string name;        // Shift-JIS

    auto operator<=>(const SortKey&) const = default;
};

// `name` and `reading` in Shift-JIS; an empty reading sorts by the name.
SortKey MakeSortKey(std::string_view name, std::string_view reading);

// `text` (UTF-8) with katakana and half-width kana as hiragana, full-width ASCII
// as ASCII, letters in lower case, and no blanks: how two readings compare.
std::u32string NormaliseKana(std::string_view utf8);

}  // namespace kovax::addressbook
