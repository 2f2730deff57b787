#pragma once
// The code page's lead-byte test: which bytes start a double-byte Shift-JIS
// (CP932) character, whose second byte may then look like ASCII.

namespace kovax {

inline bool IsShiftJisLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Bytes that can follow a lead byte as the second byte of its character; a
// lead byte followed by any other byte is a broken character, not a pair.
inline bool IsShiftJisTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

}  // namespace kovax
