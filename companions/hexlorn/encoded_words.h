#pragma once
// RFC 2047 encoded words of a header value decoded into Shift-JIS (CP932): the
// decoder behind Hexlorn, for callers that need no in-place result.
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"

namespace kovax::hexlorn {

struct DecodeOptions {
    // What a character Shift-JIS cannot hold becomes.
    sjis::Missing missing = sjis::Missing::kQuestionMark;
    // A run of words whose text would be longer than the words stays as it is,
    // so the result is never longer than `text`.
    bool noLonger = true;
};

// Every valid encoded word (B or Q, charset with an optional RFC 2231 "*lang")
// replaced by its text; white space between two encoded words dropped (RFC 2047
// section 6.2); everything else, malformed words included, kept byte for byte.
std::string DecodeEncodedWords(std::string_view text, const DecodeOptions& options);

}  // namespace kovax::hexlorn
