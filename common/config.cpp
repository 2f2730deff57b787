/*
 * Reads INI-style configuration files. ConfigDirectory picks the directory, and ReadConfig reads
 * one key of section PROGRAM from KOVAX.INI there. ReadIniValue and ReadIniSection both run the
 * shared VisitSection scanner with a callback: the first stops at the first matching key, the
 * second collects every entry. The scanner tracks whether the current line lies in a section of
 * the wanted name, so every section with that name is visited.
 */
#include "common/config.h"

#include <cstdlib>

#include "platform/ascii_text.h"
#include "platform/line_reader.h"

namespace kovax {

namespace {

// Only one matching pair of quotes is stripped: "\"a\"" gives a, while "'a\"" or a lone quote
// character stays unchanged.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::string ConfigDirectory() {
    const char* dir = std::getenv("KOVAX_CONFIG_DIR");
    // An empty variable counts as unset, so KOVAX_CONFIG_DIR set to "" still gives /etc/kovax.
    return dir && *dir ? dir : "/etc/kovax";
}

std::string ReadConfig(std::string_view key) {
    return ReadIniValue(ConfigDirectory() + "/KOVAX.INI", "PROGRAM", key);
}

namespace {

// Calls `visit(entry)` for each line of the sections named `section` until it
// returns false. False when the file cannot be opened.
template <class Visit>
bool VisitSection(const std::string& path, std::string_view section, Visit visit) {
    LineReader reader;
    if (!reader.Open(path)) return false;
    bool inSection = false;
    std::string line;
    int number = 0;
    while (reader.ReadLine(line)) {
        ++number;
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';') continue;
        if (text.front() == '[') {
            const size_t close = text.find(']');
            // A header line without "]" leaves inSection false, so the lines after it are skipped
            // until a complete header of the wanted name appears.
            inSection = close != std::string_view::npos &&
                        EqualsIgnoreCase(Trim(text.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        IniEntry entry;
        entry.line = number;
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            // A line without "=" keeps its whole trimmed text as the key, with an empty value.
            entry.key = std::string(text);
            entry.hasEquals = false;
        } else {
            entry.key = std::string(Trim(text.substr(0, equals)));
            // The cut comes after trimming and unquoting, so a quoted value of 300 bytes keeps its
            // first 259 bytes inside the quotes.
            entry.value = std::string(Unquote(Trim(text.substr(equals + 1))).substr(0, kMaxConfigValue));
        }
        if (!visit(std::move(entry))) break;
    }
    return true;
}

}  // namespace

std::string ReadIniValue(const std::string& path, std::string_view section, std::string_view key) {
    std::string value;
    VisitSection(path, section, [&](IniEntry entry) {
        // Entries without "=" never match here, even when the text equals the key; returning false
        // ends the scan at the first match.
        if (!entry.hasEquals || !EqualsIgnoreCase(entry.key, key)) return true;
        value = std::move(entry.value);
        return false;
    });
    return value;
}

bool ReadIniSection(const std::string& path, std::string_view section, std::vector<IniEntry>& entries) {
    return VisitSection(path, section, [&](IniEntry entry) {
        entries.push_back(std::move(entry));
        return true;
    });
}

}  // namespace kovax
