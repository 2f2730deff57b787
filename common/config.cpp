#include "common/config.h"

#include <cstdlib>

#include "platform/ascii_text.h"
#include "platform/line_reader.h"

namespace kovax {

namespace {

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::string ConfigDirectory() {
    const char* dir = std::getenv("KOVAX_CONFIG_DIR");
    return dir && *dir ? dir : "/etc/kovax";
}

std::string ReadConfig(std::string_view key) {
    return ReadIniValue(ConfigDirectory() + "/KOVAX.INI", "PROGRAM", key);
}

std::string ReadIniValue(const std::string& path, std::string_view section, std::string_view key) {
    LineReader reader;
    if (!reader.Open(path)) return {};
    bool inSection = false;
    std::string line;
    while (reader.ReadLine(line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';') continue;
        if (text.front() == '[') {
            const size_t close = text.find(']');
            inSection = close != std::string_view::npos &&
                        EqualsIgnoreCase(Trim(text.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos || !EqualsIgnoreCase(Trim(text.substr(0, equals)), key)) {
            continue;
        }
        const std::string_view value = Unquote(Trim(text.substr(equals + 1)));
        return std::string(value.substr(0, kMaxConfigValue));
    }
    return {};
}

}  // namespace kovax
