#pragma once
// The administrator's policy for connections that a user's settings name (a
// POP3 server today; IMAP and SMTP servers share it). A user may type any host:
// without a policy the service would connect to its own loopback services or
// the private network behind it and send the stored password there. The policy
// is judged on each address actually connected to, after the name is resolved,
// so a name that resolves differently on a second look-up gains nothing.
//
// KOVAX.INI, in a section per kind of connection ([FETCH] for mail retrieval):
//   ALLOW = entry, entry ...   DENY = entry, entry ...
// (several ALLOW and DENY lines add up). An entry is TARGET, TARGET:PORTS or
// :PORTS, where TARGET is a host name (mail.example.com), a name pattern
// (*.example.com), an address (192.0.2.7, ::1; [::1] before a port) or a range
// in CIDR (10.0.0.0/8, fc00::/7), and PORTS is a port, a range (1100-1199) or *.
// An entry without ports means every port.
//
// Decision for a name, one of its addresses and a port: a matching DENY entry
// refuses; a matching ALLOW entry with a TARGET allows (even a private
// address); otherwise the address must be public (not loopback, private,
// shared, link-local, unique-local, multicast, reserved or documentation
// ranges) and the port one of the kind's default ports or one an ALLOW entry
// without TARGET (":PORTS" or "*:PORTS") names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace kovax {

class OutboundPolicy {
public:
    // Only public addresses at `defaultPorts`.
    explicit OutboundPolicy(std::vector<uint16_t> defaultPorts = {}) : defaultPorts_(std::move(defaultPorts)) {}

    // Adds the entries of one ALLOW or DENY value (separated by commas or
    // blanks). False, with the reason in Broken(), when an entry does not
    // parse: a broken policy refuses everything rather than guess.
    bool AddAllow(std::string_view list) { return Add(list, allow_); }
    bool AddDeny(std::string_view list) { return Add(list, deny_); }
    // Marks the policy broken (refusing everything) with `reason`.
    void Break(std::string reason) { broken_ = std::move(reason); }
    const std::string& Broken() const { return broken_; }

    // Empty when a connection to `address` (one that `host`, as the user gave
    // it, resolved to) at `port` is allowed; otherwise why not, in words for
    // the user ("... is refused by the administrator's policy ...").
    std::string Refusal(std::string_view host, const sockaddr* address, uint16_t port) const;

    // Whether `address` is in a range refused by default.
    static bool IsNonPublic(const sockaddr* address);

private:
    struct Entry {
        enum class Kind { kAny, kName, kSuffix, kNetwork } kind = Kind::kAny;
        std::string name;        // lower case; a suffix starts with "."
        uint8_t bytes[16] = {};  // an IPv4 network as ::ffff:a.b.c.d
        int prefix = 0;          // in bits of the 128
        uint16_t low = 0, high = 65535;
        bool anyPort = true;
        std::string text;  // as written, for the reason
    };
    bool Add(std::string_view list, std::vector<Entry>& entries);
    static bool Parse(std::string_view text, Entry& entry);
    static bool Matches(const Entry& entry, std::string_view host, const uint8_t* bytes, uint16_t port);

    std::vector<uint16_t> defaultPorts_;
    std::vector<Entry> allow_;
    std::vector<Entry> deny_;
    std::string broken_;
};

// The policy in section `section` of KOVAX.INI (ConfigDirectory()): its ALLOW
// and DENY lines over the built-in defaults. A file or section that is missing
// gives the defaults; a value that does not parse, or that reaches the length
// a configuration value is cut at, breaks the policy.
OutboundPolicy LoadOutboundPolicy(std::string_view section, std::vector<uint16_t> defaultPorts);

}  // namespace kovax
