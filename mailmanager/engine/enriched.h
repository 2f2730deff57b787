#pragma once
// text/enriched (RFC 1896) to HTML.
#include <string>
#include <string_view>

namespace kovax::engine {

// Converts enriched text to HTML in one pass: formatting commands become HTML
// tags, unknown commands pass through as tags, "<<" and the characters HTML
// reserves are escaped, and outside nofill runs of line feeds become "<br>".
// Text ending inside a command is cut before it. Shift-JIS text passes through.
std::string EnrichedToHtml(std::string_view text);

}  // namespace kovax::engine
