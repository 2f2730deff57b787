/*
 * Text helpers shared by the file readers. LineExcerpt cuts a line to at most 60 bytes on a UTF-8
 * boundary. JoinName joins a family and a given name in an order chosen by script. JoinNonEmpty
 * joins only the parts that are not empty.
 */
#include "extensions/addressbook/contact.h"

#include <algorithm>

namespace kovax::addressbook {

namespace {

bool HasNonAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string LineExcerpt(std::string_view line) {
    constexpr size_t kMax = 60;
    if (line.size() <= kMax) return std::string(line);
    // Stepping back from byte 60 while it is a UTF-8 continuation byte (10xxxxxx) ends the cut
    // just before that sequence's lead byte.
    size_t end = kMax;
    // Not in the middle of a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return std::string(line.substr(0, end)) + "...";
}

std::string JoinName(const std::string& family, const std::string& given) {
    if (family.empty()) return given;
    if (given.empty()) return family;
    // Any byte at or above 0x80 in either part puts the family name first; all-ASCII names come
    // given-first, e.g. "Smith" and "Ann" give "Ann Smith".
    if (HasNonAscii(family) || HasNonAscii(given)) return family + " " + given;
    return given + " " + family;
}

std::string JoinNonEmpty(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace kovax::addressbook
