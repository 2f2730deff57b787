#pragma once
// The encoding of an uploaded contacts file, found from its bytes, and the
// conversions between the readers' UTF-8 and the book's Shift-JIS (CP932).
#include <cstdint>
#include <string>
#include <string_view>

namespace kovax::addressbook {

enum class TextEncoding { kAscii, kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be, kShiftJis, kIso2022Jp, kEucJp };

// Decides by a byte order mark first; then UTF-16 without one when every other
// byte of the first lines is zero (ASCII text in two-byte form); then as the
// Japanese recognition does (valid UTF-8, ISO-2022-JP escapes, EUC-JP, and
// Shift-JIS for everything else).
TextEncoding DetectTextEncoding(std::string_view bytes);

// `bytes` as UTF-8 without a byte order mark, read in `encoding`. Broken
// sequences become "?"; UTF-16 surrogates that do not pair become U+FFFD.
std::string DecodeToUtf8(std::string_view bytes, TextEncoding encoding);

// Code point `cp` appended to `out` in UTF-8.
void AppendUtf8(uint32_t cp, std::string& out);

// Short English name of the encoding, for the preview page.
const char* EncodingName(TextEncoding encoding);

// Text in a named charset (a vCard CHARSET= parameter: Shift_JIS, UTF-8,
// ISO-2022-JP, ...) as UTF-8; without a name, or with one no converter knows,
// the encoding is found from the bytes.
std::string CharsetToUtf8(std::string_view bytes, std::string_view charset);

// UTF-8 as Shift-JIS; each character CP932 lacks becomes "?" and is counted in
// `lost` (when given).
std::string Utf8ToSjis(std::string_view utf8, size_t* lost = nullptr);

// Shift-JIS as UTF-8.
std::string SjisToUtf8(std::string_view sjis);

// The longest prefix of Shift-JIS `text` of at most `limit` bytes that ends
// between characters.
size_t SjisCutLength(std::string_view text, size_t limit);

}  // namespace kovax::addressbook
