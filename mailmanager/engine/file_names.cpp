#include "mailmanager/engine/file_names.h"

#include <cstdint>

#include "platform/file_name.h"

namespace kovax::engine {

std::string SafeFileName(std::string_view name) {
    std::string safe;
    for (const char c : LastNameComponent(name)) {
        if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) safe += c;
    }
    if (safe == "." || safe == "..") safe.clear();
    return safe;
}

std::string NumberedName(std::string_view fileName, int number) {
    const size_t dot = fileName.rfind('.');
    const size_t at = dot == std::string_view::npos ? fileName.size() : dot;
    std::string name(fileName.substr(0, at));
    name += "_" + std::to_string(number);
    name.append(fileName.substr(at));
    return name;
}

std::string WithExtension(std::string_view fileName, std::string_view ext) {
    const size_t dot = fileName.rfind('.');
    std::string result(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
    result += '.';
    result += ext;
    return result;
}

}  // namespace kovax::engine
