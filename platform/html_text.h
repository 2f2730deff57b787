#pragma once
// Texts put into HTML pages and their links. Shift-JIS stays intact: none of the
// bytes these escape can be the second byte of a double-byte character.
#include <string>
#include <string_view>

namespace kovax {

// "&", "<", ">" and '"' as character references: safe in element text and in
// double-quoted attributes.
std::string HtmlText(std::string_view text);

// Only "<" and ">" as "&lt;" and "&gt;", the older escaping of mail text that
// keeps "&" as it came (a character reference in the text still shows).
std::string EscapeAngles(std::string_view text);

// A file name made safe inside a URL in a double-quoted attribute: bytes that
// would end the attribute or change what the URL means are percent-encoded
// ("=" too: the bridge ends a query value at one).
std::string UrlAttributeText(std::string_view name);

// `format` with each of its first `maxFills` "%s" replaced by `value` and "%%"
// by "%"; every other "%" sequence, and any further "%s", is copied literally,
// so a format from a template can never read what is not there.
std::string FormatWithValue(std::string_view format, std::string_view value, int maxFills);

// Replaces every occurrence of `pattern` in `text`, scanning forward; what a
// replacement inserts is not searched again.
void ReplaceAll(std::string& text, std::string_view pattern, std::string_view replacement);

}  // namespace kovax
