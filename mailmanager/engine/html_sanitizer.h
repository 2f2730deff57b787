#pragma once
// HTML mail made safe to show inside a page: parsed as a browser would (HTML5)
// and written back through an allowlist of elements, attributes, addresses and
// style properties.
#include <functional>
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"

namespace kovax::engine {

struct SanitizeOptions {
    // The address of the part file that a "cid:" image names (the Content-ID,
    // without angle brackets), as attribute text: it is written as it stands,
    // like the attachment list's links. Empty when the message holds no such part.
    std::function<std::string(std::string_view contentId)> cidAddress;
};

// The body of the UTF-8 HTML document `html` as UTF-8 HTML that runs nothing and
// loads nothing from elsewhere when shown: script, style sheets, forms, frames,
// embedded objects, meta, link and base go with their content; elements outside
// the allowlist give way to their content; attributes outside the allowlist go
// (event handlers among them); links keep only http, https, mailto and "#"
// addresses and open in a new tab without referrer; images show a "cid:" part
// of the message or a data: image, while a remote image, or a "cid:" naming no
// part, becomes the text "[image: address]"; style attributes keep only allowlisted properties whose
// values call no function but colours. Never fails: anything becomes some HTML.
std::string SanitizeHtml(std::string_view html, const SanitizeOptions& options);

enum class HtmlEncoding { kUtf8, kShiftJis };

// SanitizeHtml for a document in `encoding`, written in Shift-JIS with character
// references for what Shift-JIS lacks: the HTML of a page.
std::string SanitizeHtmlToShiftJis(std::string_view html, HtmlEncoding encoding, const SanitizeOptions& options);

// The text a reader sees in a document in `encoding`: markup, comments, and
// script, style and the head with their content gone, references decoded, white
// space run together as a browser shows it (kept inside pre), blocks on lines of
// their own. In Shift-JIS with "?" (or, asked so, a character reference) for
// what it lacks; lines end in "\n".
std::string HtmlAsShiftJisText(std::string_view html, HtmlEncoding encoding,
                               sjis::Missing missing = sjis::Missing::kQuestionMark);

// The allowlist SanitizeHtml writes by (lower-case names).
bool IsAllowedElement(std::string_view name);
bool IsAllowedAttribute(std::string_view element, std::string_view attribute);

}  // namespace kovax::engine
