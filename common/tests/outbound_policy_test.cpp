/*
 * Tests OutboundPolicy, which decides whether a connection to a resolved address and port may be
 * made. A policy starts from a list of allowed ports and refuses every non-public address range.
 * AddAllow and AddDeny add entries that name addresses, ranges, host names or ports, and Refusal
 * returns an empty string to allow or a reason naming the host and port. LoadOutboundPolicy builds
 * a policy from the ALLOW and DENY keys of a section of KOVAX.INI, and an entry that does not
 * parse makes the whole policy refuse.
 */
#include "common/outbound_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

// An IPv4 or IPv6 address as the resolver hands it over.
struct Address {
    // Zeroed, so the port and every field not set below stay zero; only family and address are
    // filled, since Refusal takes the port as a separate argument.
    sockaddr_storage storage{};
    explicit Address(const std::string& text) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        // Text that is not IPv4 must be IPv6, and a failing parse fails the test where the address
        // is built.
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
            v6->sin6_family = AF_INET6;
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

TEST(OutboundPolicy, DefaultsRefuseEveryNonPublicRangeAndOtherPorts) {
    // By default only the listed ports are open to public addresses.
    const OutboundPolicy policy({110, 995});
    const struct {
        const char* address;
        uint16_t port;
        bool allowed;
    } cases[] = {
        {"192.0.43.10", 110, true},   {"192.0.43.10", 995, true},  {"192.0.43.10", 22, false},
        {"2606:2800:220:1::1", 110, true},
        {"127.0.0.1", 110, false},    {"127.5.6.7", 110, false},   {"0.0.0.0", 110, false},
        {"0.1.2.3", 110, false},      {"10.1.2.3", 110, false},    {"172.16.0.1", 110, false},
        {"172.31.255.255", 110, false}, {"172.32.0.1", 110, true}, {"192.168.1.1", 110, false},
        {"100.64.0.1", 110, false},   {"100.127.255.255", 110, false}, {"100.128.0.1", 110, true},
        {"169.254.169.254", 110, false}, {"224.0.0.1", 110, false}, {"239.1.1.1", 110, false},
        {"255.255.255.255", 110, false}, {"198.18.0.1", 110, false},
        {"::1", 110, false},          {"::", 110, false},          {"fc00::1", 110, false},
        {"fdab::1", 110, false},      {"fe80::1", 110, false},     {"ff02::1", 110, false},
        {"2001:db8::1", 110, false},
        // IPv4 inside IPv6 is judged as the IPv4 address it carries.
        {"::ffff:127.0.0.1", 110, false}, {"::ffff:10.0.0.1", 110, false}, {"::ffff:192.0.43.10", 110, true},
        {"64:ff9b::7f00:1", 110, false},  {"2002:7f00:1::1", 110, false}, {"::127.0.0.1", 110, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
        const std::string refusal = policy.Refusal("mail.example.com", Address(c.address).get(), c.port);
        EXPECT_EQ(refusal.empty(), c.allowed) << refusal;
        // The reason names the host as given and the port, not the address.
        if (!c.allowed) EXPECT_NE(refusal.find("mail.example.com port " + std::to_string(c.port)), std::string::npos);
    }
}

TEST(OutboundPolicy, AllowAndDenyEntriesByNameRangeAndPort) {
    // Entries may be separated by commas or blanks. A port follows a colon, IPv6 with a port needs
    // brackets, a range a-b includes both ends, and * stands for every port. An address entry
    // matches only the resolved address, whatever the host is called. A wildcard name matches only
    // names below the domain, and names are compared without case or a trailing dot.
    const struct {
        const char* allow;
        const char* deny;
        const char* host;
        const char* address;
        uint16_t port;
        bool allowed;
    } cases[] = {
        // A target in ALLOW lifts the address refusal, at any port unless it names some.
        {"127.0.0.1", "", "127.0.0.1", "127.0.0.1", 1110, true},
        {"127.0.0.1", "", "localhost", "127.0.0.2", 110, false},
        {"127.0.0.0/8, ::1", "", "localhost", "::1", 110, true},
        {"127.0.0.0/8 ::1", "", "localhost", "127.9.9.9", 110, true},
        {"127.0.0.1:110", "", "127.0.0.1", "127.0.0.1", 111, false},
        {"[::1]:100-200", "", "::1", "::1", 150, true},
        {"[::1]:100-200", "", "::1", "::1", 201, false},
        {"10.0.0.0/8:*", "", "intra", "10.200.0.1", 9, true},
        {"mail.corp.example", "", "MAIL.corp.example.", "10.0.0.5", 110, true},
        {"mail.corp.example", "", "other.corp.example", "10.0.0.5", 110, false},
        {"*.corp.example", "", "pop.corp.example", "10.0.0.5", 110, true},
        {"*.corp.example", "", "corp.example", "10.0.0.5", 110, false},
        {"*.corp.example", "", "evilcorp.example", "10.0.0.5", 110, false},
        // A port without target widens the ports of public addresses only.
        {"*:1110", "", "mail.example.com", "192.0.43.10", 1110, true},
        {":1110", "", "mail.example.com", "127.0.0.1", 1110, false},
        // DENY wins over ALLOW and over the defaults.
        {"127.0.0.1", "127.0.0.1:25", "127.0.0.1", "127.0.0.1", 25, false},
        {"", "*.example.com", "mail.example.com", "192.0.43.10", 110, false},
        {"", "192.0.43.0/24", "x.test", "::ffff:192.0.43.10", 110, false},
        {"", ":110", "x.test", "192.0.43.10", 110, false},
        {"", ":110", "x.test", "192.0.43.10", 995, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ALLOW=") + c.allow + " DENY=" + c.deny + " " + c.host + " " + c.address + ":" +
                     std::to_string(c.port));
        // A fresh policy for each case keeps the entries of one case out of the next.
        OutboundPolicy policy({110, 995});
        // An empty entry list is accepted.
        ASSERT_TRUE(policy.AddAllow(c.allow)) << policy.Broken();
        ASSERT_TRUE(policy.AddDeny(c.deny)) << policy.Broken();
        const std::string refusal = policy.Refusal(c.host, Address(c.address).get(), c.port);
        EXPECT_EQ(refusal.empty(), c.allowed) << refusal;
    }
}

TEST(OutboundPolicy, AnEntryThatDoesNotParseRefusesEverything) {
    // Each of these is refused: prefixes beyond 32 or 128 bits, port 0 or a port above 65535, a
    // reversed range, unbalanced brackets, characters not allowed in a name, a prefix on a name,
    // and an empty label after the wildcard.
    for (const char* entry : {"10.0.0.0/33", "::1/129", "host:0", "host:70000", "host:9-5", "[::1", "[::1]x",
                              "bad!name", "h/8", "a:b:", "*.", "ex@mple"}) {
        SCOPED_TRACE(entry);
        OutboundPolicy policy({110});
        // AddDeny returns false, and from then on Refusal refuses even a public address at an
        // allowed port, giving a reason that calls the entry unusable.
        EXPECT_FALSE(policy.AddDeny(entry));
        const std::string refusal = policy.Refusal("x.test", Address("192.0.43.10").get(), 110);
        EXPECT_NE(refusal.find("unusable"), std::string::npos) << refusal;
    }
}

TEST(OutboundPolicy, LoadsTheSectionOfTheConfigurationFile) {
    ScopedTempDir dir;
    ::setenv("KOVAX_CONFIG_DIR", dir.Path().c_str(), 1);
    const Address loopback("127.0.0.1");
    // No file: the defaults.
    EXPECT_FALSE(LoadOutboundPolicy("FETCH", {110}).Refusal("h", loopback.get(), 110).empty());

    // Section and key names match without case, and the ALLOW in [OTHER] does not apply to FETCH.
    dir.Write("KOVAX.INI", "[PROGRAM]\nPATH=/x\n[fetch]\nallow = 127.0.0.1\nDENY=127.0.0.1:25\n[OTHER]\nALLOW=::1\n");
    const OutboundPolicy policy = LoadOutboundPolicy("FETCH", {110});
    EXPECT_EQ(policy.Refusal("h", loopback.get(), 110), "");
    EXPECT_NE(policy.Refusal("h", loopback.get(), 25), "");
    EXPECT_NE(policy.Refusal("h", Address("::1").get(), 110), "");

    // A value long enough to have been cut is not trusted.
    dir.Write("KOVAX.INI", "[FETCH]\nALLOW=127.0.0.1\nDENY=" + std::string(300, 'a') + "\n");
    // The 300-character DENY value makes the whole policy refuse and cite its length, even though
    // ALLOW would admit loopback.
    EXPECT_NE(LoadOutboundPolicy("FETCH", {110}).Refusal("h", loopback.get(), 110).find("too long"), std::string::npos);
    dir.Write("KOVAX.INI", "[FETCH]\nALLOW=127.0.0.1\nDENY=10.0.0.0/99\n");
    // The reason for a broken entry names its line in KOVAX.INI, here the third, where DENY
    // stands.
    EXPECT_NE(LoadOutboundPolicy("FETCH", {110}).Refusal("h", loopback.get(), 110).find("line 3"), std::string::npos);
    ::unsetenv("KOVAX_CONFIG_DIR");
}

}  // namespace
}  // namespace kovax
