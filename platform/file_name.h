#pragma once
// Names that arrive from outside (attachment names in mail, upload names from
// browsers, Message-IDs) and become file names.
#include <cstddef>
#include <string>
#include <string_view>

namespace kovax {

// Longest file name, in bytes, that the usual Linux file systems take (NAME_MAX).
inline constexpr size_t kMaxFileNameBytes = 255;

// The last component of a Shift-JIS name: what follows its last backslash,
// slash or colon, all three separating as on the system the names come from.
// A lead byte followed by a trail byte (0x40-0x7E, 0x80-0xFC) is one character,
// so a backslash that is its second byte ("表" is 0x95 0x5C) never cuts the
// name; a slash or colon never is a trail byte, so it cuts even after a lead
// byte. The view points into `name`.
std::string_view LastNameComponent(std::string_view name);

// `name` when it has at most `maxBytes` bytes. A longer name keeps its
// extension (the last dot and up to 16 bytes after it) and as much of its
// start as fits before "~" and eight hex digits of a hash of the whole name,
// so two long names that start alike stay apart and the same name always gives
// the same result. The cut never falls inside a character: a name that is
// valid UTF-8 is cut where UTF-8 and Shift-JIS both have a character boundary,
// any other name where Shift-JIS has one. `maxBytes` must leave room for the
// marker and the extension (at least 32).
std::string FitFileName(std::string_view name, size_t maxBytes);

}  // namespace kovax
