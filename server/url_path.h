#pragma once
// From a request path to a file under a served root, so that no request can
// name anything outside it: the path is decoded once, and encoded slashes,
// NUL and control bytes, "." and ".." and hidden names are refused; the file is
// then opened with the kernel refusing any escape from the root (symbolic
// links included).
#include <optional>
#include <string>
#include <string_view>

namespace kovax::server {

// The relative path ("a/b.htm", "" for the root itself) that the URL path
// `encoded` (the part after the route's prefix, without the query) names, or
// nullopt when it is refused.
std::optional<std::string> ResolveUrlPath(std::string_view encoded);

// Opens `relative` (from ResolveUrlPath) for reading beneath the directory
// `rootFd`; a symbolic link may lead elsewhere inside the root but never out
// of it. -1 (errno set) when it cannot be opened.
int OpenBeneath(int rootFd, const std::string& relative);

// Percent-decoding of a whole text; nullopt for a "%" without two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace kovax::server
