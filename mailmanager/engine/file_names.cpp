/*
 * Builds file names for part files. It strips a name to its last component and drops control
 * characters, derives numbered and extension variants, and steers around names the caller
 * reserves. NumberedNames remembers, per base name, the next number worth trying. Seed records
 * names already in the directory, Taken records a name just used, and First says where a search
 * should start.
 */
#include "mailmanager/engine/file_names.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/file_name.h"

namespace kovax::engine {

std::string SafeFileName(std::string_view name) {
    std::string safe;
    for (const char c : LastNameComponent(name)) {
        // Control characters below 0x20 and DEL are dropped, not replaced.
        if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) safe += c;
    }
    // "summary.htm." names summary.htm where trailing dots and spaces are dropped.
    while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
    return FitFileName(safe, kMaxPartFileName);
}

std::string NumberedName(std::string_view fileName, int number) {
    // The number goes before the last dot: ("a.tar.gz", 2) gives "a.tar_2.gz", "readme" gives
    // "readme_2", and ".htaccess" gives "_2.htaccess".
    const size_t dot = fileName.rfind('.');
    const size_t at = dot == std::string_view::npos ? fileName.size() : dot;
    std::string name(fileName.substr(0, at));
    name += "_" + std::to_string(number);
    name.append(fileName.substr(at));
    return name;
}

std::string WithExtension(std::string_view fileName, std::string_view ext) {
    // Everything after the last dot is replaced: ("a.b.c", "hdr") gives "a.b.hdr".
    const size_t dot = fileName.rfind('.');
    std::string result(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
    result += '.';
    result += ext;
    return result;
}

namespace {

bool Occupies(const std::string& name, const ReservedName& isReserved, bool withListFiles) {
    // With withListFiles, a name is also taken when its .hdr or .lst sibling is reserved.
    return isReserved(name) ||
           (withListFiles && (isReserved(WithExtension(name, "hdr")) || isReserved(WithExtension(name, "lst"))));
}

}  // namespace

std::string UnreservedName(const std::string& name, const ReservedName& isReserved, bool withListFiles) {
    if (!isReserved || !Occupies(name, isReserved, withListFiles)) return name;
    // Fallbacks in order: the name with ".txt" appended, then that name with each "_" turned into
    // "-" and a leading dot into "-"; empty when all of them are taken.
    std::string text = name + ".txt";
    if (!Occupies(text, isReserved, withListFiles)) return text;
    std::replace(text.begin(), text.end(), '_', '-');
    if (text.front() == '.') text.front() = '-';
    return Occupies(text, isReserved, withListFiles) ? std::string() : text;
}

void NumberedNames::Seed(std::string_view existing) {
    const size_t dot = existing.rfind('.');
    const size_t end = dot == std::string_view::npos ? existing.size() : dot;
    const size_t underscore = existing.substr(0, end).rfind('_');
    // Only a suffix of "_" plus one to nine digits without a leading zero counts, so stoi stays
    // within int. "photo_3.jpg" gives base "photo.jpg" and number 3.
    if (underscore != std::string_view::npos && end - underscore >= 2 && end - underscore <= 10 &&
        existing[underscore + 1] != '0') {
        const std::string_view digits = existing.substr(underscore + 1, end - underscore - 1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int number = std::stoi(std::string(digits));
            std::string name(existing.substr(0, underscore));
            name.append(existing.substr(end));
            // "_1" does not move the base name on.
            if (number >= 2) MovePast(std::move(name), number);
        }
    }
    // The existing name is itself taken, so its own numbering begins at 2 or later.
    MovePast(std::string(existing), 1);
}

int NumberedNames::First(const std::string& name) const {
    const auto it = next_.find(name);
    // A name never seen starts at 1.
    return it == next_.end() ? 1 : it->second;
}

void NumberedNames::Taken(const std::string& name, int number) { MovePast(name, number); }

void NumberedNames::MovePast(std::string name, int number) {
    // Numbers this large are not recorded, so number + 1 cannot overflow.
    if (number >= std::numeric_limits<int>::max() - 1) return;
    // try_emplace inserts 1 only for a new name, and max keeps each name's next number from ever
    // going down.
    int& next = next_.try_emplace(std::move(name), 1).first->second;
    next = std::max(next, number + 1);
}

}  // namespace kovax::engine
