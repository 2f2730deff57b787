// The encoding converter on arbitrary bytes: in place, never longer, always
// NUL-terminated, with the length it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "companions/velmasto/velmasto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t before = std::strlen(text.data());
    const int32_t length = ConvertToSjis3(text.data(), static_cast<int32_t>(size + 1));
    const size_t after = std::strlen(text.data());
    if (after > before || length != static_cast<int32_t>(after)) std::abort();
    return 0;
}
