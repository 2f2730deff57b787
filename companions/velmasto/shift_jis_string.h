#pragma once
// Velmasto's conversion for C++ strings. Callers link velmasto.
#include <algorithm>
#include <cstdint>
#include <string>

#include "companions/velmasto/velmasto.h"

namespace kovax::velmasto {

// Converts `text` into Shift-JIS in place, as ConvertToSjis3 does; the text
// ends at its first NUL, as the library reads it. False, and `text` unchanged,
// when it is too long for the library's 32-bit length.
inline bool ToShiftJis(std::string& text) {
    if (text.size() >= size_t(INT32_MAX)) return false;
    if (text.empty()) return true;
    // The string's own terminator is the NUL the library wants after the text.
    const int32_t length = ConvertToSjis3(text.data(), static_cast<int32_t>(text.size()));
    text.resize(std::min(static_cast<size_t>(std::max(length, 0)), text.size()));
    return true;
}

}  // namespace kovax::velmasto
