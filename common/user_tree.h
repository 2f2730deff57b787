#pragma once
// Where a user's data lives: DATA/USER/<HexName(user)>, DATA being the PATH of the
// configuration.
#include <string>
#include <string_view>

namespace kovax {

// Bytes of a name that HexName looks at.
inline constexpr size_t kHexNameInputBytes = 128;

// The file-system name for a user or address book entry: the name's bytes up to
// its first NUL (at most kHexNameInputBytes), ASCII letters lower-cased except
// the trail byte of a Shift-JIS character, each byte as two upper-case hex
// digits. Names differing only in ASCII case give the same result.
std::string HexName(std::string_view name);

// `dataDir`/USER/HexName(user); empty when `dataDir` is empty, which callers
// treat as an unusable installation.
std::string UserDirectory(const std::string& dataDir, std::string_view user);

// As above with the configured PATH.
std::string UserDirectory(std::string_view user);

// `dir` + "/" + `name`, without doubling a separator `dir` already ends in.
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace kovax
