#pragma once
// The installation's configuration file KOVAX.INI, section PROGRAM, in the
// configuration directory. It names the data directory (key PATH) and the
// directory of the per-user pages (key HTMLPATH).
#include <string>
#include <string_view>
#include <vector>

namespace kovax {

// Longest value a key yields; longer values are cut.
inline constexpr size_t kMaxConfigValue = 259;

// $KOVAX_CONFIG_DIR when set and not empty, otherwise /etc/kovax.
std::string ConfigDirectory();

// The value of `key` in section PROGRAM of KOVAX.INI in ConfigDirectory(); empty
// when the file, the section or the key is missing. Read anew on every call.
std::string ReadConfig(std::string_view key);

// The value of `key` in `section` of the INI file at `path`. Section and key names
// compare without regard to ASCII case; the first match counts. The value loses
// surrounding blanks and one pair of enclosing quotes and is cut to
// kMaxConfigValue bytes. Lines starting with ";" are comments. Empty when missing.
std::string ReadIniValue(const std::string& path, std::string_view section, std::string_view key);

// One line of a section: the key as written (trimmed) and its value, read as
// ReadIniValue reads it. A line without "=" has `hasEquals` false.
struct IniEntry {
    std::string key;
    std::string value;
    bool hasEquals = true;
    int line = 0;  // 1-based line number in the file
};

// Every non-comment line of every section named `section` (ignoring case), in
// file order. False when the file cannot be opened.
bool ReadIniSection(const std::string& path, std::string_view section, std::vector<IniEntry>& entries);

}  // namespace kovax
