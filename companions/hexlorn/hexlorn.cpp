/*
 * Decodes the encoded words of a NUL-terminated header in place, through a C entry point. It reads
 * up to `length` bytes or up to the first NUL, writes back the decoded text and a terminating NUL,
 * and returns the new length. If an exception is thrown, the text is left unchanged and its
 * original length is returned.
 */
#include "companions/hexlorn/hexlorn.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "companions/hexlorn/encoded_words.h"

extern "C" int32_t Hexlorn(char* text, int32_t length) {
    if (text == nullptr || length < 0) return 0;
    const std::size_t n = strnlen(text, static_cast<std::size_t>(length));
    try {
        const std::string out = kovax::hexlorn::DecodeEncodedWords(std::string_view(text, n), {});
        if (out.size() > n) return static_cast<int32_t>(n);  // cannot happen; never overrun
        std::memcpy(text, out.data(), out.size());
        text[out.size()] = '\0';
        return static_cast<int32_t>(out.size());
    } catch (...) {
        return static_cast<int32_t>(n);
    }
}
