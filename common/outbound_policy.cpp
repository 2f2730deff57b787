/*
 * Parses the administrator's ALLOW and DENY lists and judges each resolved address against them.
 * LoadOutboundPolicy reads a KOVAX.INI section and passes each value to AddAllow or AddDeny, which
 * split it and Parse each piece into an Entry; the first failure marks the whole policy broken.
 * Addresses are held as 16 bytes, with IPv4 as ::ffff:a.b.c.d, so one prefix test, InPrefix,
 * serves both network entries and the built-in non-public ranges. Refusal checks, in this order,
 * the broken state, DENY entries, ALLOW entries, the non-public ranges and the default ports.
 */
#include "common/outbound_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/config.h"
#include "platform/ascii_text.h"

namespace kovax {

namespace {

// Addresses are compared as 16 bytes; IPv4 as ::ffff:a.b.c.d.
using Bytes = uint8_t[16];

void MappedV4(const uint8_t* v4, uint8_t* out) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
}

// Any other family gives false and leaves `out` unwritten; Refusal and IsNonPublic both refuse
// such an address.
bool ToBytes(const sockaddr* address, uint8_t* out) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        MappedV4(reinterpret_cast<const uint8_t*>(&in->sin_addr), out);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

// Compares whole bytes with memcmp, then the leftover high bits of the next byte under a mask. For
// bits 10, whole is 1 and rest is 2, so the mask is 0xc0, and both fe80:: and febf:: fall in
// fe80::/10. `bits` stays within 0..128, as Parse ensures.
bool InPrefix(const uint8_t* address, const uint8_t* network, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(address, network, size_t(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (address[whole] & mask) == (network[whole] & mask);
}

struct Range {
    uint8_t bytes[16];
    int bits;
};

// Each row gives the first three network bytes (the fourth is taken as 0) and a prefix length; any
// match makes the address non-public.
bool NonPublicV4(const uint8_t* v4) {
    static constexpr struct {
        uint8_t a, b, c;
        int bits;
    } kRanges[] = {
        {0, 0, 0, 8},        {10, 0, 0, 8},      {100, 64, 0, 10},  {127, 0, 0, 8},    {169, 254, 0, 16},
        {172, 16, 0, 12},    {192, 0, 0, 24},    {192, 0, 2, 24},   {192, 88, 99, 24}, {192, 168, 0, 16},
        {198, 18, 0, 15},    {198, 51, 100, 24}, {203, 0, 113, 24}, {224, 0, 0, 4},    {240, 0, 0, 4},
    };
    for (const auto& r : kRanges) {
        const uint8_t network[4] = {r.a, r.b, r.c, 0};
        if (InPrefix(v4, network, r.bits)) return true;
    }
    return false;
}

// Mapped and NAT64 addresses are judged by the IPv4 address in their last four bytes, and 6to4
// addresses by the one in bytes 2..5, so a private IPv4 host cannot be reached through an IPv6
// spelling of it.
bool NonPublic(const uint8_t* a) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b};
    if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return NonPublicV4(a + 12);
    // 6to4 carries an IPv4 address in bytes 2..5.
    if (a[0] == 0x20 && a[1] == 0x02) return NonPublicV4(a + 2);
    // Short byte lists are zero-filled, so {0xfc} with 7 bits is fc00::/7.
    static constexpr Range kRanges[] = {
        {{0}, 96},                                  // unspecified, loopback, IPv4-compatible
        {{0x01, 0x00}, 64},                         // discard
        {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}, // local NAT64
        {{0x20, 0x01, 0x00, 0x00}, 23},             // IETF protocol assignments
        {{0x20, 0x01, 0x0d, 0xb8}, 32},             // documentation
        {{0xfc}, 7},                                // unique local
        {{0xfe, 0x80}, 10},                         // link-local
        {{0xfe, 0xc0}, 10},                         // site-local
        {{0xff}, 8},                                // multicast
    };
    for (const Range& r : kRanges)
        if (InPrefix(a, r.bytes, r.bits)) return true;
    return false;
}

// Only ASCII A-Z are folded; every other byte passes unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// A host as compared with name entries: lower case, without a final dot.
std::string CanonicalName(std::string_view host) {
    // Mail.Example.COM. and mail.example.com compare equal; only one final dot is dropped.
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// Takes 1 to 5 digits and a value of 1..65535. Five digits keep n below 100000, so the sum cannot
// overflow.
bool ParseNumber(std::string_view text, uint16_t& value) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint32_t(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    value = uint16_t(n);
    return true;
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string AddressText(const uint8_t* a) {
    char text[INET6_ADDRSTRLEN] = "?";
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) ::inet_ntop(AF_INET, a + 12, text, sizeof text);
    else ::inet_ntop(AF_INET6, a, text, sizeof text);
    return text;
}

}  // namespace

// Splits TARGET from PORTS, then classifies TARGET. "[::1]:995" gives ::1 and port 995. "::1" has
// two colons, so all of it is the target. ":110" has its only colon at 0, so the target is empty
// and the entry is kAny for port 110. On false, `entry` may be partly filled.
bool OutboundPolicy::Parse(std::string_view text, Entry& entry) {
    entry.text = std::string(text);
    std::string_view target = text;
    std::string_view ports;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        target = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            ports = after.substr(1);
            if (ports.empty()) return false;
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos &&
                                                     text.find(':') == colon) {
        // One colon: TARGET:PORTS. More than one is an IPv6 address without ports.
        target = text.substr(0, colon);
        ports = text.substr(colon + 1);
        if (ports.empty()) return false;
    }
    // "1100-1199" sets low 1100 and high 1199, and "1199-1100" is refused. A single port sets low
    // equal to high. "*" or no ports keeps anyPort.
    if (!ports.empty() && ports != "*") {
        const size_t dash = ports.find('-');
        if (dash == std::string_view::npos) {
            if (!ParseNumber(ports, entry.low)) return false;
            entry.high = entry.low;
        } else if (!ParseNumber(ports.substr(0, dash), entry.low) || !ParseNumber(ports.substr(dash + 1), entry.high) ||
                   entry.low > entry.high) {
            return false;
        }
        entry.anyPort = false;
    }
    // A target-free entry matches every host, so it only names ports.
    if (target.empty() || target == "*") {
        entry.kind = Entry::Kind::kAny;
        return true;
    }
    std::string_view address = target;
    int bits = -1;
    if (const size_t slash = target.find('/'); slash != std::string_view::npos) {
        address = target.substr(0, slash);
        const std::string_view length = target.substr(slash + 1);
        if (length.empty() || length.size() > 3) return false;
        bits = 0;
        for (const char c : length) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
    }
    const std::string addressText(address);
    uint8_t v4[4];
    if (::inet_pton(AF_INET, addressText.c_str(), v4) == 1) {
        if (bits > 32) return false;
        MappedV4(v4, entry.bytes);
        entry.prefix = 96 + (bits < 0 ? 32 : bits);
        entry.kind = Entry::Kind::kNetwork;
        return true;
    }
    if (::inet_pton(AF_INET6, addressText.c_str(), entry.bytes) == 1) {
        if (bits > 128) return false;
        entry.prefix = bits < 0 ? 128 : bits;
        entry.kind = Entry::Kind::kNetwork;
        return true;
    }
    // A prefix length after a name is refused.
    if (bits >= 0) return false;
    std::string name = CanonicalName(target);
    // "*.example.com" is kept as ".example.com", so it matches sub.example.com but not example.com
    // itself.
    if (name.starts_with("*.")) {
        entry.kind = Entry::Kind::kSuffix;
        name.erase(0, 1);
    } else {
        entry.kind = Entry::Kind::kName;
    }
    // Any '*' other than a leading "*." fails IsNameCharacter.
    if (name.empty() || name == "." || !std::all_of(name.begin(), name.end(), IsNameCharacter)) return false;
    entry.name = std::move(name);
    return true;
}

// Commas, blanks and tabs separate entries, and empty pieces between runs of them are skipped. The
// first bad entry stops the loop; entries added before it remain, but the broken reason makes
// Refusal refuse everything.
bool OutboundPolicy::Add(std::string_view list, std::vector<Entry>& entries) {
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find_first_of(", \t", at);
        const std::string_view text = list.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? list.size() : end + 1;
        if (text.empty()) continue;
        Entry entry;
        if (!Parse(text, entry)) {
            Break("\"" + std::string(text) + "\" is not a host, host pattern, address range or port");
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// The port range applies to every kind. Name entries look only at the host as the user gave it,
// and network entries look only at the resolved bytes.
bool OutboundPolicy::Matches(const Entry& entry, std::string_view host, const uint8_t* bytes, uint16_t port) {
    if (!entry.anyPort && (port < entry.low || port > entry.high)) return false;
    switch (entry.kind) {
        case Entry::Kind::kAny: return true;
        case Entry::Kind::kName: return CanonicalName(host) == entry.name;
        case Entry::Kind::kSuffix: return CanonicalName(host).ends_with(entry.name);
        case Entry::Kind::kNetwork: return InPrefix(bytes, entry.bytes, entry.prefix);
    }
    return false;
}

bool OutboundPolicy::IsNonPublic(const sockaddr* address) {
    Bytes bytes;
    return !ToBytes(address, bytes) || NonPublic(bytes);
}

std::string OutboundPolicy::Refusal(std::string_view host, const sockaddr* address, uint16_t port) const {
    const std::string where = std::string(host) + " port " + std::to_string(port);
    if (!broken_.empty())
        return "the administrator's outbound policy is unusable (" + broken_ + "); no connection is made";
    Bytes bytes;
    if (!ToBytes(address, bytes)) return where + ": not an IPv4 or IPv6 address";
    const std::string at = where + " (" + AddressText(bytes) + ")";
    for (const Entry& entry : deny_)
        if (Matches(entry, host, bytes, port))
            return at + " is refused by the administrator's policy (DENY " + entry.text + ")";
    bool portAllowed = std::find(defaultPorts_.begin(), defaultPorts_.end(), port) != defaultPorts_.end();
    for (const Entry& entry : allow_) {
        if (!Matches(entry, host, bytes, port)) continue;
        if (entry.kind != Entry::Kind::kAny) return {};
        portAllowed = true;
    }
    if (NonPublic(bytes))
        return at + " is a loopback, private or reserved address, which the administrator's policy does not allow";
    if (!portAllowed) return at + ": the administrator's policy does not allow this port";
    return {};
}

// Keys other than ALLOW and DENY, in any letter case, are ignored. The first failure stops the
// loop, and the line is put in front of the reason Add already stored.
OutboundPolicy LoadOutboundPolicy(std::string_view section, std::vector<uint16_t> defaultPorts) {
    OutboundPolicy policy(std::move(defaultPorts));
    std::vector<IniEntry> entries;
    const std::string ini = ConfigDirectory() + "/KOVAX.INI";
    ReadIniSection(ini, section, entries);
    for (const IniEntry& entry : entries) {
        const bool allow = EqualsIgnoreCase(entry.key, "ALLOW");
        if (!allow && !EqualsIgnoreCase(entry.key, "DENY")) continue;
        const std::string where = "KOVAX.INI [" + std::string(section) + "] line " + std::to_string(entry.line);
        // A value cut at the limit may have lost part of an entry.
        if (entry.value.size() >= kMaxConfigValue) {
            policy.Break(where + " is too long; split it over several lines");
            break;
        }
        if (!(allow ? policy.AddAllow(entry.value) : policy.AddDeny(entry.value))) {
            policy.Break(where + ": " + policy.Broken());
            break;
        }
    }
    return policy;
}

}  // namespace kovax
