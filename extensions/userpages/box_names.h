#pragma once
// The names of a request's "BOX" and "FILE": each one name inside its directory,
// found there without regard to ASCII case as the pages write them ("IN" for the
// directory "in").
#include <optional>
#include <string>
#include <string_view>

namespace kovax::userpages {

// True when `name` is a single name that stays in its directory: not empty, not
// beginning with a dot (".", ".." and the hidden files the system keeps in a
// box), without slash, backslash (outside a Shift-JIS character), colon, NUL or
// any other control character.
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

// Whether `stem` (a file name without its extension) has the shape of the
// names messages are stored under in a box (HasStoredNameShape). Attachment
// files never take a page name of this shape, so such a page in a box was
// written by the box build.
bool IsStoredMessageStem(std::string_view stem);

// The page the box build wrote for the stored message that `file` names in
// `boxDir`: `file` is STEM.htm (any case) with STEM of the stored shape, and
// STEM.eml (found as FindEntry finds it) is in the box; the page is that
// message's name with ".htm" for its extension. Nothing when any of that fails.
std::optional<std::string> MessagePagePath(const std::string& boxDir, std::string_view file);

// The stored message that `file` names in `boxDir`, by the rule of
// MessagePagePath: `file` is STEM.eml (any case) with STEM of the stored shape,
// the message is found as FindEntry finds it and the box build's page of it is
// there. Nothing when any of that fails.
std::optional<std::string> StoredMessagePath(const std::string& boxDir, std::string_view file);

// Whether `name` in `boxDir` is one of the files the system keeps there, which
// are never served as attachments: stored messages (*.eml), message pages
// (STEM.htm or .html where STEM has the stored shape or STEM.eml is in the
// box), the summary, the counter and lock files. Hidden files are not single
// names at all.
bool IsBoxOwnFile(const std::string& boxDir, std::string_view name);

}  // namespace kovax::userpages
