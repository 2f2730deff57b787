#include "pop3/server_address.h"

#include "platform/ascii_text.h"

namespace kovax::pop3 {

namespace {

// At most five digits, so the value stays below 100000 and the uint32_t cannot overflow before the
// range check.
std::optional<uint16_t> Port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    // Zero and values such as "70000" are rejected, keeping the port within 1..65535.
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t plainPort) {
    ServerAddress address;
    address.port = plainPort;
    constexpr std::string_view kScheme = "pop3s://";
    if (StartsWithIgnoreCase(text, kScheme)) {
        address.implicitTls = true;
        address.port = kPop3sPort;
        text.remove_prefix(kScheme.size());
        if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    } else if (text.find("://") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text;
    std::string_view port;
    // For "[::1]:110", close is 4, the host becomes "::1", rest is ":110" and the port is "110".
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // More than one colon is an IPv6 address without a port.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    // The colon is not forbidden here, so an unbracketed IPv6 address such as "::1" passes as a
    // host and keeps the default port.
    if (host.empty() || host.find_first_of(" \t/[]") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
        const std::optional<uint16_t> number = Port(port);
        if (!number) return std::nullopt;
        address.port = *number;
    }
    address.host = std::string(host);
    return address;
}

}  // namespace kovax::pop3
