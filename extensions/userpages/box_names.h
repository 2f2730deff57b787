#pragma once
// The names of a request's "BOX" and "FILE": each one name inside its directory,
// found there without regard to ASCII case as the pages write them ("IN" for the
// directory "in").
#include <optional>
#include <string>
#include <string_view>

namespace kovax::userpages {

// True when `name` is a single name that stays in its directory: not empty, not
// "." or "..", without slash, backslash (outside a Shift-JIS character), colon,
// NUL or any other control character.
bool IsSingleName(std::string_view name);

enum class EntryKind { kDirectory, kFile };

// The path of the entry of `dir` named `name` and of the given kind: the entry of
// exactly that name when there is one, otherwise the first in listing order
// whose name differs only in the case of ASCII letters (the second byte of a
// Shift-JIS character is compared as it is). Nothing when none is, or `name` is
// not a single name.
std::optional<std::string> FindEntry(const std::string& dir, std::string_view name, EntryKind kind);

// Equal but for the case of ASCII letters outside Shift-JIS characters.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kovax::userpages
