#pragma once
// Shift-JIS (CP932) text into the 7-bit ISO-2022-JP form of outgoing mail
// (RFC 1468): double-byte characters as JIS X 0208 pairs after ESC $ B, single
// bytes after ESC ( J, half-width katakana widened to their full-width forms.
#include <string>
#include <string_view>

namespace kovax::sender {

// Converts `sjis` up to its end or its first NUL byte, whichever comes first.
// The result starts in single-byte mode and always ends in it; every byte of it
// is below 0x80. NEC row 13 and the IBM extension kanji (0xFA-0xFC) become JIS
// rows 13 and 89-92; characters that have no 7-bit form become "?". A lead byte
// at the very end has no character and is dropped.
std::string SjisToIso2022jp(std::string_view sjis);

}  // namespace kovax::sender
