#pragma once
// Shift-JIS aware text operations of the summary: case folding that never
// touches the second byte of a double-byte character, and the code-page order
// the sorted summary uses.
#include <string>
#include <string_view>

namespace kovax::mailbox {

// `text` with the ASCII letters A to Z made lower case; the bytes of double-byte
// characters are left as they are.
std::string SjisLower(std::string_view text);

// Orders `a` and `b` character by character: a double-byte character counts as
// lead byte × 256 + trail byte, a single byte as its value; the first difference
// decides and a prefix is smaller. Negative, zero or positive.
int CompareSjis(std::string_view a, std::string_view b);

}  // namespace kovax::mailbox
