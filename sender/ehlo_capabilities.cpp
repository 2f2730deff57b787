#include "sender/ehlo_capabilities.h"

#include <charconv>
#include <string_view>

#include "platform/ascii_text.h"

namespace kovax::sender {
namespace {

bool SameWord(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// The next blank-separated word of `rest`, which loses it.
std::string_view NextWord(std::string_view& rest) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

}  // namespace

EhloCapabilities ParseEhloCapabilities(const std::vector<std::string>& lines) {
    EhloCapabilities found;
    // The first line is the server's greeting, not an extension.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view rest = lines[i];
        std::string_view keyword = NextWord(rest);
        // The old form "AUTH=LOGIN PLAIN" some servers still send beside the standard one.
        if (keyword.size() > 5 && SameWord(keyword.substr(0, 5), "AUTH=")) {
            rest = lines[i];
            rest.remove_prefix(rest.find('=') + 1);
            keyword = "AUTH";
        }
        if (SameWord(keyword, "STARTTLS")) {
            found.startTls = true;
        } else if (SameWord(keyword, "AUTH")) {
            for (std::string_view mechanism = NextWord(rest); !mechanism.empty(); mechanism = NextWord(rest)) {
                if (SameWord(mechanism, "PLAIN")) found.authPlain = true;
                if (SameWord(mechanism, "LOGIN")) found.authLogin = true;
            }
        } else if (SameWord(keyword, "SIZE")) {
            found.size = true;
            const std::string_view number = NextWord(rest);
            uint64_t limit = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), limit);
            // A limit that cannot be read is taken as none: the server still refuses what it must.
            found.sizeLimit = error == std::errc() && end == number.data() + number.size() ? limit : 0;
        }
    }
    return found;
}

}  // namespace kovax::sender
