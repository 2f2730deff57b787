#pragma once
// Velmasto: Japanese text in whatever encoding it arrived (ISO-2022-JP, EUC-JP,
// UTF-8 or Shift-JIS) converted into Shift-JIS (CP932), in place.

#include <cstdint>

#include "platform/export.h"

extern "C" {

// `text` is a writable NUL-terminated buffer; `size` counts its bytes, with or
// without the NUL. Reads min(size, strlen(text)) bytes, recognises their encoding
// and replaces them with their Shift-JIS form, "?" standing for each character
// Shift-JIS cannot hold. ASCII comes back unchanged, Shift-JIS and text in no
// recognisable encoding are left as they are. The result is never longer and is
// NUL-terminated; returns its length (0 for a null text or size <= 0, which leave
// the buffer alone). Never throws.
KOVAX_EXPORT int32_t ConvertToSjis3(char* text, int32_t size);

}  // extern "C"
