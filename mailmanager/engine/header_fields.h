#pragma once
// Header blocks and the header fields the engine shows: lookup, decoding of
// encoded words, address splitting and the display forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "mailmanager/engine/charset_text.h"

namespace kovax {
class LineReader;
}

namespace kovax::engine {

// The header fields of one message; every field is empty when its header is absent.
// Values keep the line breaks and leading blanks of folded lines. Decoded fields
// are Shift-JIS in which a character Shift-JIS lacks is a hexadecimal character
// reference ("&#x1F600;"), so pages show it; text output writes "?" for it.
struct HeaderFields {
    std::string fromName, fromAddress;  // from the decoded From
    std::string toName, toAddress;      // from the decoded To
    std::string date;                   // not decoded
    std::string subject;                // decoded
    std::string cc;                     // decoded
    std::string replyTo;                // decoded
    std::string messageId;              // without one pair of enclosing angle brackets
    std::string mimeVersion;
    // Decoded From, To, CC and Reply-To with "<" and ">" written as "&lt;" and "&gt;".
    std::string fromDisplay, toDisplay, ccDisplay, replyToDisplay;
};

struct AddressParts {
    std::string name;
    std::string address;
};

// Reads header lines from the reader's position up to and including the first
// empty line (or the end of the file, or the first line starting at or after the
// file offset `end` when it is not negative) and appends each non-empty line plus
// "\n" to `block`. Returns the bytes consumed in the file, the empty line included.
int64_t ReadHeaderBlock(LineReader& reader, std::string& block, int64_t end = -1);

// The value of the first field called `name` (given with its colon, any case) in
// `block`. The name must start a line, so "Resent-From:" never matches "From:".
// Continuation lines are part of the value. With `trimLeading`, leading white
// space is removed.
std::string HeaderValue(std::string_view block, std::string_view name, bool trimLeading);

// Splits an address field into display name and address. A value holding a
// comma (several addresses) gives the whole value as both.
AddressParts SplitAddress(std::string_view value);

// A header text in Shift-JIS (HeaderTextInShiftJis).
std::string DecodeHeaderText(std::string_view text, Missing missing);

// Fills the header fields from a header block as ReadHeaderBlock makes it.
HeaderFields ParseHeaderFields(std::string_view block);

}  // namespace kovax::engine
