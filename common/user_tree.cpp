/*
 * Maps user names to data directories. HexName writes a name as upper-case hex after lower-casing
 * the ASCII letters that are not the second byte of a Shift-JIS pair. UserDirectory places that
 * hex name under USER in a data directory, which is either given or read from the configured PATH,
 * and JoinPath joins each step with a single slash.
 */
#include "common/user_tree.h"

#include "common/config.h"

namespace kovax {

namespace {

// The lead bytes leave out 0x85 to 0x87 and stop at 0xEA. A lead byte makes the next byte a trail
// byte, which is never lower-cased.
bool IsSjisLeadByte(unsigned char c) {
    return (c >= 0x81 && c <= 0x84) || (c >= 0x88 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA);
}

}  // namespace

std::string HexName(std::string_view name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The name is cut at its first NUL before the length limit applies, so "ab\0cd" gives 6162.
    name = name.substr(0, name.find('\0'));
    name = name.substr(0, kHexNameInputBytes);
    std::string hex;
    hex.reserve(name.size() * 2);
    bool trail = false;
    for (const char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (trail) {
            trail = false;
        } else if (IsSjisLeadByte(c)) {
            trail = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string UserDirectory(const std::string& dataDir, std::string_view user) {
    if (dataDir.empty()) return {};
    return JoinPath(JoinPath(dataDir, "USER"), HexName(user));
}

std::string UserDirectory(std::string_view user) { return UserDirectory(ReadConfig("PATH"), user); }

}  // namespace kovax
