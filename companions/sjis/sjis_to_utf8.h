#pragma once
// Shift-JIS (CP932) text as UTF-8, for the places that must leave the Shift-JIS
// world: header parameters in the RFC 8187 form browsers read as UTF-8.
#include <string>
#include <string_view>

namespace kovax::sjis {

// `in` as UTF-8 through the C library's CP932 table. Each byte or double-byte
// sequence CP932 does not define, and a lead byte cut off at the end, becomes "?".
// Safe to call from several threads at once.
std::string ShiftJisToUtf8(std::string_view in);

}  // namespace kovax::sjis
