#pragma once
// Text bodies: decoded for the text rendering, shown as HTML in a page.
#include <string>
#include <string_view>

#include "mailmanager/engine/mime_part.h"

namespace kovax::engine {

// The body as text: quoted-printable decoded, any other line kept as it is
// (base64 included) and ended in "\n".
std::string DecodedText(const MimePart& part);

// The body as HTML: ISO-2022-JP converted to Shift-JIS, enriched text
// converted, text/html as DecodedText gives it, anything else escaped and put
// in a <pre> block.
std::string TextPartHtml(const MimePart& part);

// True when `typeParameters` declare the charset ISO-2022-JP (any case): only
// such text is converted to Shift-JIS; other charsets are left alone.
bool IsIso2022JpCharset(std::string_view typeParameters);

}  // namespace kovax::engine
