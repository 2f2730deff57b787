#include "platform/file_name.h"

#include "platform/shift_jis.h"

namespace kovax {

std::string_view LastNameComponent(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (IsShiftJisLeadByte(c) && i + 1 < name.size()) {
            ++i;
            continue;
        }
        if (c == '\\' || c == '/' || c == ':') start = i + 1;
    }
    return name.substr(start);
}

}  // namespace kovax
