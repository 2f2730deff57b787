// The header decoder on arbitrary text: in place, never longer, always
// NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "companions/hexlorn/hexlorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t before = std::strlen(text.data());
    const int32_t length = Hexlorn(text.data(), static_cast<int32_t>(before));
    const size_t after = std::strlen(text.data());
    if (after > before || length != static_cast<int32_t>(after)) std::abort();
    return 0;
}
