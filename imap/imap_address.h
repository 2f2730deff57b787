#pragma once
// Account server texts that name an IMAP server: `imap://host[:port]` (clear
// text, switching to TLS with STARTTLS when the server offers it) and
// `imaps://host[:port]` (TLS from the first byte). Every other form is a POP3
// server (pop3/server_address.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovax::imap {

struct ImapServer {
    std::string host;  // a name or an address, without brackets
    uint16_t port = 0;
    bool implicitTls = false;
};

// Whether `text` begins with one of the two IMAP schemes (in any case).
bool IsImapServerText(std::string_view text);

// The server `text` names; none when it is not an IMAP form or its host or
// port do not parse (as for POP3: an IPv6 address with a port in brackets).
std::optional<ImapServer> ParseImapServer(std::string_view text);

}  // namespace kovax::imap
