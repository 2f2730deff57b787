#pragma once
// The code page's lead-byte test: which bytes start a double-byte Shift-JIS
// (CP932) character, whose second byte may then look like ASCII.

namespace kovax {

inline bool IsShiftJisLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

}  // namespace kovax
