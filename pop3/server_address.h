#pragma once
// Where an account's server text says to connect, and how: `host`, `host:port`
// (clear text, switching to TLS when the server offers it) or
// `pop3s://host[:port]` (TLS from the first byte). An IPv6 address with a port
// is written in brackets, `[::1]:110`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovax::pop3 {

// The port of `pop3s://host` (RFC 8314).
inline constexpr uint16_t kPop3sPort = 995;

struct ServerAddress {
    std::string host;  // a name or an address, without brackets
    uint16_t port = 0;
    bool implicitTls = false;
};

// The address in `text`; `plainPort` when a clear-text form names no port. None
// for an empty host, a port outside 1..65535 or another scheme.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t plainPort);

}  // namespace kovax::pop3
