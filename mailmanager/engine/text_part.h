#pragma once
// Text bodies: decoded for the text rendering, shown as HTML in a page.
#include <string>
#include <string_view>

#include "mailmanager/engine/charset_text.h"
#include "mailmanager/engine/html_sanitizer.h"
#include "mailmanager/engine/mime_part.h"

namespace kovax::engine {

// The body as it was sent: quoted-printable and base64 decoded (CR LF of a
// base64 body made "\n"), any other line kept as it is and ended in "\n".
std::string DecodedText(const MimePart& part);

// The body in Shift-JIS, converted from its declared charset (TextInShiftJis);
// format=flowed lines joined (UnflowedText).
std::string ConvertedText(const MimePart& part, Missing missing);

// The body for the text rendering: ConvertedText with "?" for what Shift-JIS
// lacks; of HTML, the text a reader sees (HtmlAsShiftJisText).
std::string TextPartText(const MimePart& part);

// The text a reader sees of a text part, as the page shows it (`missing` for
// what Shift-JIS lacks), from at most the first `maxDecodedBytes` bytes of its
// decoded body, cut after a whole line; `cut` tells whether anything was left
// out. Memory stays within the limit however long the body is.
std::string ReadableText(const MimePart& part, Missing missing, size_t maxDecodedBytes, bool& cut);

// The body as HTML: converted to Shift-JIS with character references for what
// it lacks, enriched text converted, text/html sanitized with `options`
// (SanitizeHtml), anything else escaped and put in a <pre> block.
std::string TextPartHtml(const MimePart& part, const SanitizeOptions& options);

// Text sent as format=flowed (RFC 3676) as the lines the sender wrote: a line
// ending in a blank (a soft break; not the signature separator "-- ") joins the
// next one of the same quote depth, without that blank when `deleteSpace`
// (delsp=yes); the blank a sender put before a line ("space-stuffing") goes. A
// change of quote depth ends a line. Quoted lines start with their ">" marks
// and a blank. Every line ends in "\n".
std::string UnflowedText(std::string_view text, bool deleteSpace);

// True when `typeParameters` declare the charset ISO-2022-JP (any case): part
// files of such text are stored in Shift-JIS.
bool IsIso2022JpCharset(std::string_view typeParameters);

}  // namespace kovax::engine
