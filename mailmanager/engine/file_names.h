#pragma once
// Names of the files the engine writes next to each other in one directory,
// and the texts that link to them from a page.
#include <string>
#include <string_view>

namespace kovax::engine {

// The last component of a Shift-JIS file name: everything up to the last
// backslash, slash or colon is dropped (a backslash that is the second byte of
// a double-byte character is part of the character) and control characters are
// removed. Empty when nothing usable is left ("", "." or "..").
std::string SafeFileName(std::string_view name);

// `fileName` with what follows its last dot replaced by `ext`, or with "." and
// `ext` appended when it has no dot: the result never equals the name given.
std::string WithExtension(std::string_view fileName, std::string_view ext);

// `fileName` with "_" and `number` put before its last dot ("a.txt", 2 gives
// "a_2.txt"), or appended when it has none.
std::string NumberedName(std::string_view fileName, int number);

// `format` with each of its first `maxFills` "%s" replaced by `value` and "%%"
// by "%"; every other "%" sequence, and any further "%s", is copied literally.
std::string FormatWithValue(std::string_view format, std::string_view value, int maxFills);

// A file name made safe inside a URL in a double-quoted attribute: bytes that
// would end the attribute or change what the URL means are percent-encoded.
std::string UrlAttributeText(std::string_view name);

// "&", "<", ">" and '"' as character references.
std::string HtmlText(std::string_view text);

}  // namespace kovax::engine
