/*
 * Converts a caller's text in place. The text is measured up to `size` or its first NUL,
 * AppendRecognised produces its Shift-JIS form, and that form is copied back only when it fits.
 * Every other path, including an exception while converting, just re-terminates the untouched text
 * and returns its length.
 */
#include "companions/velmasto/velmasto.h"

#include <cstring>
#include <string>
#include <string_view>

#include "companions/velmasto/japanese_encoding.h"

extern "C" int32_t ConvertToSjis3(char* text, int32_t size) {
    if (text == nullptr || size <= 0) return 0;
    const size_t length = ::strnlen(text, static_cast<size_t>(size));
    try {
        std::string out;
        if (kovax::velmasto::AppendRecognised(std::string_view(text, length), out) && out.size() <= length) {
            std::memcpy(text, out.data(), out.size());
            text[out.size()] = '\0';
            return static_cast<int32_t>(out.size());
        }
    } catch (...) {
        // Out of memory: the text stays as it was.
    }
    text[length] = '\0';
    return static_cast<int32_t>(length);
}
