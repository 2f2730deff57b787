/*
 * Turns outside names into file names. LastNameComponent cuts a path down to its last component
 * while stepping over Shift-JIS pairs. FitFileName shortens an overlong name to stem, hash marker
 * and extension. Its cut point comes from BoundaryAtOrBefore, which uses IsValidUtf8 to decide
 * whether UTF-8 continuation bytes are ruled out as cut points.
 */
#include "platform/file_name.h"

#include <cstdint>
#include <cstdio>

#include "platform/shift_jis.h"

namespace kovax {

std::string_view LastNameComponent(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (IsShiftJisLeadByte(c) && i + 1 < name.size() &&
            IsShiftJisTrailByte(static_cast<unsigned char>(name[i + 1]))) {
            ++i;
            continue;
        }
        // Each separator moves start past itself, so "C:\dir\a.txt" gives "a.txt" and a name
        // ending in a separator gives an empty view.
        if (c == '\\' || c == '/' || c == ':') start = i + 1;
    }
    return name.substr(start);
}

namespace {

constexpr size_t kMaxKeptExtension = 16;

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the sequence length. 0x80-0xC1 and 0xF5 and above give 0 and are
        // rejected. For example, C3 A9 is length 2, and A9 & 0xC0 == 0x80 passes.
        size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4   ? 4
                                                              : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The largest position at most `limit` where no character of `text` is cut.
size_t BoundaryAtOrBefore(std::string_view text, size_t limit) {
    const bool utf8 = IsValidUtf8(text);
    size_t best = 0;
    for (size_t i = 0; i <= limit && i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In valid UTF-8 a continuation byte is never a cut point. A Shift-JIS pair is stepped
        // over whole, so its second byte never becomes best.
        if (!utf8 || (c & 0xC0) != 0x80) best = i;
        const bool pair = IsShiftJisLeadByte(c) && i + 1 < text.size() &&
                          IsShiftJisTrailByte(static_cast<unsigned char>(text[i + 1]));
        i += pair ? 2 : 1;
    }
    return best;
}

// FNV-1a: stable across builds and runs, so a message gives the same names each time.
uint32_t NameHash(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

}  // namespace

std::string FitFileName(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    size_t dot = name.rfind('.');
    // A leading dot, as in ".profile", or a tail longer than 17 bytes counts as no extension, and
    // the extension is then empty.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtension + 1) dot = name.size();
    const std::string_view stem = name.substr(0, dot);
    const std::string_view extension = name.substr(dot);
    char marker[16];
    std::snprintf(marker, sizeof marker, "~%08x", static_cast<unsigned>(NameHash(name)));
    const size_t fixed = std::string_view(marker).size() + extension.size();
    // Example: a 300-byte "...pdf" name with maxBytes 255 has fixed = 9 + 4 = 13, so room is 242
    // and the result is 242 + 9 + 4 = 255 bytes.
    const size_t room = maxBytes > fixed ? maxBytes - fixed : 0;
    // The stem is always longer than room here, since the stem plus the extension already exceeds
    // maxBytes, so the boundary search stays inside it.
    std::string fitted(stem.substr(0, BoundaryAtOrBefore(stem, room)));
    fitted += marker;
    fitted += extension;
    return fitted;
}

}  // namespace kovax
