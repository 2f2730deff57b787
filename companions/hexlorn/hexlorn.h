#pragma once
// Hexlorn: decodes RFC 2047 encoded words in a header value into Shift-JIS (CP932),
// in place.

#include <cstdint>

#include "platform/export.h"

extern "C" {

// `text` is a writable NUL-terminated buffer of `length` bytes before the NUL.
// Every valid encoded word (B or Q, charset with an optional RFC 2231 "*lang") is
// replaced by its text in Shift-JIS, with "?" for characters Shift-JIS cannot
// hold; white space between two encoded words is dropped (RFC 2047 section 6.2).
// Everything else, malformed words included, stays byte for byte. Reads at most
// min(length, strlen(text)) bytes; the result is never longer and is
// NUL-terminated. Returns its length; 0 for a null text or a negative length,
// which leave the buffer alone. Never throws; on any internal failure the text is
// left unchanged.
KOVAX_EXPORT int32_t Hexlorn(char* text, int32_t length);

}  // extern "C"
