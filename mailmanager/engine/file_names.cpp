#include "mailmanager/engine/file_names.h"

#include <cstdint>

#include "platform/shift_jis.h"

namespace kovax::engine {

std::string SafeFileName(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<uint8_t>(name[i]);
        if (IsShiftJisLeadByte(c) && i + 1 < name.size()) {
            ++i;  // its second byte may be 0x5C, which is no separator here
            continue;
        }
        if (c == '\\' || c == '/' || c == ':') start = i + 1;
    }
    std::string safe;
    safe.reserve(name.size() - start);
    for (size_t i = start; i < name.size(); ++i) {
        const auto c = static_cast<uint8_t>(name[i]);
        if (c >= 0x20 && c != 0x7F) safe += name[i];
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

std::string FormatWithValue(std::string_view format, std::string_view value, int maxFills) {
    std::string out;
    out.reserve(format.size() + value.size());
    int fills = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            if (next == 's' && fills < maxFills) {
                out += value;
                ++fills;
                ++i;
                continue;
            }
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::string UrlAttributeText(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<uint8_t>(ch);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '#' || c == '%' || c == '&' || c == '\'' ||
            c == '+' || c == '<' || c == '>' || c == '?') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace kovax::engine
