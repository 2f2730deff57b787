#pragma once
// Conversion of Japanese and other text into Shift-JIS, meaning CP932: JIS X 0208
// plus NEC row 13 and the IBM extensions. Every function appends to `out` and
// never touches what `out` already holds. Characters CP932 cannot hold become "?",
// or, where the caller asks for Missing::kReference, HTML hexadecimal character
// references ("&#x1F600;") for a page; input that is not valid in the source
// encoding always becomes "?".
//
// Where CP932 holds one character under two codes (the NEC-selected IBM
// extensions at 0xED40-0xEEFC, nine NEC row 13 symbols that repeat row 2), every
// conversion gives the code CP932 uses for that character when converting from
// Unicode, so a text has one Shift-JIS form whatever encoding it arrived in.
// Input already in Shift-JIS is copied as it is.
//
// U+00A5 YEN SIGN and U+203E OVERLINE, which CP932 would give as 0x5C and 0x7E
// (read back as backslash and tilde), become references with
// Missing::kReference and the full-width forms 0x818F and 0x8150 otherwise.
//
// Length: without references, AppendFromIso2022Jp, AppendFromEucJp and AppendFromUtf8 append at most
// in.size() bytes, so callers may convert in place. AppendFromCharset does the
// same for every charset name it handles without a lookup in the C library
// (ISO-2022-JP, EUC-JP, UTF-8, US-ASCII and Shift-JIS names); for any other
// charset the result can be longer: a single-byte charset's character may need two
// bytes ("§" in ISO-8859-1 is 0x81 0x98 in CP932).
//
// All functions are safe to call from several threads at once.

#include <string>
#include <string_view>

namespace kovax::sjis {

// What a character CP932 cannot hold becomes.
enum class Missing { kQuestionMark, kReference };

// ISO-2022-JP (RFC 1468) by arithmetic: ESC $ B / ESC $ @ JIS X 0208 including rows
// 13 and 89-92, ESC ( B / ESC ( J as ASCII, ESC ( I and SO/SI half-width katakana.
// Each character of any other set (JIS X 0212, ...), each unknown or broken escape
// and each byte outside 7 bits becomes "?"; line ends pass through in any mode.
void AppendFromIso2022Jp(std::string_view in, std::string& out);

// EUC-JP by arithmetic: two-byte JIS X 0208 (rows 13 and 89-92 included) and SS2
// half-width katakana. JIS X 0212 (SS3) characters and invalid or truncated
// sequences become one "?" each; the byte that broke a sequence is read anew.
void AppendFromEucJp(std::string_view in, std::string& out);

// UTF-8 through the C library's CP932 table. Each character CP932 cannot hold and
// each maximal invalid part of the input (an overlong form, a surrogate, a cut-off
// sequence, a stray byte) becomes one "?".
void AppendFromUtf8(std::string_view in, std::string& out, Missing missing);
void AppendFromUtf8(std::string_view in, std::string& out);

// Converts text labelled with a MIME charset name (any case) and returns true, or
// returns false and appends nothing when no converter takes that name. The
// ISO-2022-JP-1, -2 and -3 forms go through the C library, which knows their
// further character sets.
bool AppendFromCharset(std::string_view charset, std::string_view in, std::string& out, Missing missing);
bool AppendFromCharset(std::string_view charset, std::string_view in, std::string& out);

// True if AppendFromCharset would accept this charset name.
bool IsSupportedCharset(std::string_view charset);

}  // namespace kovax::sjis
