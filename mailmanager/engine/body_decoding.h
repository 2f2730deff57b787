#pragma once
// Transfer decoding of body lines and the reading of a part's body from the
// message file, one line at a time.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/byte_sink.h"

namespace kovax::engine {

class MimePart;

// The line being decoded and the base64 carry: the 0 to 3 characters the
// previous line left over. One LineBuffer serves all lines of one body.
struct LineBuffer {
    std::string line;
    std::string carry;
};

// Decodes `buffer.line`, after the carry, in groups of four characters and
// appends the bytes to `out`; what is left of a group becomes the new carry.
// Characters outside the alphabet count as "+" and "=" as "/" (a damaged line
// gives damaged bytes, not an error); one or two "=" ending the decoded text
// drop as many bytes. Lines of any length are decoded completely. Returns the
// number of bytes appended. The line is working space: the carry is put in
// front of it.
size_t DecodeBase64Line(LineBuffer& buffer, std::string& out);

// One quoted-printable line decoded and appended to `out`, followed by "\n"
// unless it ends in a soft line break ("="). An "=" not followed by two hex
// digits stays as it is, with what follows it.
void AppendQuotedPrintableLine(std::string_view line, std::string& out);
std::string DecodeQuotedPrintableLine(std::string_view line);

// How DecodeBody treats the encodings that are not decoded line by line.
struct BodyDecoding {
    // Base64 decoded; otherwise its lines are kept as text.
    bool base64 = true;
    // Ends every line that is kept as it is (7bit, 8bit, binary, unknown).
    std::string_view lineEnd = "\n";
};

// Puts a part's body into `sink`, one Put per line, decoded by its transfer
// encoding: the lines that begin at or after its body offset and before its
// end offset. Throws EngineError when the message file cannot be opened or read.
void DecodeBody(const MimePart& part, ByteSink& sink, const BodyDecoding& how);

}  // namespace kovax::engine
