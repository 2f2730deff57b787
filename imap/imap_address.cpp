#include "imap/imap_address.h"

#include "imap/imap_limits.h"
#include "platform/ascii_text.h"
#include "pop3/server_address.h"

namespace kovax::imap {

namespace {

constexpr std::string_view kImap = "imap://";
constexpr std::string_view kImaps = "imaps://";

}  // namespace

bool IsImapServerText(std::string_view text) {
    return StartsWithIgnoreCase(text, kImap) || StartsWithIgnoreCase(text, kImaps);
}

std::optional<ImapServer> ParseImapServer(std::string_view text) {
    ImapServer server;
    if (StartsWithIgnoreCase(text, kImaps)) {
        server.implicitTls = true;
        text.remove_prefix(kImaps.size());
    } else if (StartsWithIgnoreCase(text, kImap)) {
        text.remove_prefix(kImap.size());
    } else {
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // The rest has the shape of a clear-text POP3 server text.
    const std::optional<pop3::ServerAddress> address =
        pop3::ParseServerAddress(text, server.implicitTls ? kImapsPort : kImapPort);
    if (!address) return std::nullopt;
    server.host = address->host;
    server.port = address->port;
    return server;
}

OutboundPolicy LoadImapPolicy() { return LoadOutboundPolicy(pop3::kPolicySection, {kImapPort, kImapsPort}); }

}  // namespace kovax::imap
