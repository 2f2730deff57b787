#pragma once
// Text of a message in whatever charset it was sent, made Shift-JIS (CP932): the
// form every page and text file of the mail manager is written in.
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"

namespace kovax::engine {

using sjis::Missing;

// The Shift-JIS form of a body declared in `charset` (a MIME charset name, empty
// when none is declared). Text without a charset, or declared US-ASCII while it
// holds 8-bit bytes or escape sequences (pre-MIME mail), and text in a charset no
// converter knows, are recognised from their bytes; ISO-2022-JP text is as well,
// as it always was, since mailers send other encodings under that name. Shift-JIS
// and text recognised as nothing else stay as they are.
std::string TextInShiftJis(std::string_view text, std::string_view charset, Missing missing);

// A header value in Shift-JIS: raw 8-bit or ISO-2022-JP text that broken mailers
// put unencoded into headers recognised and converted, then the encoded words
// (RFC 2047) of any charset decoded.
std::string HeaderTextInShiftJis(std::string_view value, Missing missing);

// `text` with each hexadecimal character reference ("&#x1F600;") that
// Missing::kReference wrote replaced by "?" (the yen sign and the overline by
// their full-width forms, as text conversion writes them), for text files.
std::string ReferencesAsQuestionMarks(std::string_view text);

// HtmlText, except that such character references stay as they are.
std::string HtmlTextKeepingReferences(std::string_view text);

}  // namespace kovax::engine
