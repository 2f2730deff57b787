// The text/enriched converter on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mailmanager/engine/enriched.h"

// Only crashes or sanitizer reports count here; the converted HTML is discarded and the return is
// always zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kovax::engine::EnrichedToHtml(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
