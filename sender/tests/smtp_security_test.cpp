// The ESMTP dialogue with TLS and authentication against the fake server:
// what was asked for is required, and the password never travels or shows
// where it must not.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async_lookup.h"
#include "platform/testing/scoped_temp_dir.h"
#include "sender/smtp_session.h"
#include "sender/tests/fake_smtp_server.h"
#include "sender/tests/loop_testing.h"
#include "sender/tests/recording_session.h"
#include "sender/tests/test_certificates.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSmtpServer;

// The credentials every Security() setting carries. ShowsPassword searches for the password in
// each form it can be sent in.
constexpr const char* kUser = "taro@example.jp";
constexpr const char* kPassword = "s3cret-Pass";

// Uses OpenSSL's EVP_EncodeBlock, which writes 4 characters for every 3 bytes, rounded up, and
// then a NUL. For 5 bytes it writes 8 characters plus the NUL, so the buffer holds 9. The resize
// to the returned length drops the NUL.
std::string Base64(const std::string& bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    encoded.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()))));
    return encoded;
}

// The AUTH PLAIN response: an empty authorization identity, NUL, the user, NUL, the password, all
// base64-encoded.
const std::string kPlainResponse = Base64(std::string(1, '\0') + kUser + '\0' + kPassword);

// The name the session is expected to put after EHLO. The zeroed buffer and the one byte held back
// from gethostname keep the result NUL-terminated even when the name is cut short.
std::string HostName() {
    char host[80] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Whether `text` shows the password in any form the dialogue sends it in.
bool ShowsPassword(const std::string& text) {
    // Checks three forms: the raw password, the password alone in base64 as AUTH LOGIN sends it,
    // and the whole PLAIN response.
    return text.find(kPassword) != std::string::npos || text.find(Base64(kPassword)) != std::string::npos ||
           text.find(kPlainResponse) != std::string::npos;
}

// One CA the client trusts, and certificates for the cases.
struct Certificates {
    // The client trusts only ca.pem. good matches both mail.kovax.test and 127.0.0.1. otherName
    // matches neither name nor address. untrusted carries the same names as good but comes from a
    // second CA, so only its issuer differs.
    Certificates() {
        caFile = dir.Write("ca.pem", ca.Pem());
        good = testing::ServerContext(ca.Issue({"DNS:mail.kovax.test", "IP:127.0.0.1"}));
        otherName = testing::ServerContext(ca.Issue({"DNS:other.kovax.test", "IP:127.0.0.2"}));
        testing::TestCa stranger("Somebody Else's CA");
        untrusted = testing::ServerContext(stranger.Issue({"DNS:mail.kovax.test", "IP:127.0.0.1"}));
    }
    // Frees the three server contexts made in the constructor.
    ~Certificates() {
        SSL_CTX_free(good);
        SSL_CTX_free(otherName);
        SSL_CTX_free(untrusted);
    }
    kovax::testing::ScopedTempDir dir;
    testing::TestCa ca;
    std::string caFile;
    SSL_CTX* good;
    SSL_CTX* otherName;
    SSL_CTX* untrusted;
};

// Built on the first call and never deleted, so the CA file and the contexts last for every test
// in the process, and the destructor above does not run.
Certificates& Certs() {
    static Certificates* certificates = new Certificates;
    return *certificates;
}

// Every setting uses the same CA file and credentials. The messageSize of 40 is above the 20-byte
// message that Deliver sends. The "SIZE too small" case raises it to 101 against the server's
// limit of 100.
SmtpSecurity Security(SmtpSecurity::Transport transport, SmtpSecurity::Auth auth) {
    SmtpSecurity security;
    security.transport = transport;
    security.auth = auth;
    security.caFile = Certs().caFile;
    security.user = kUser;
    security.password = kPassword;
    security.messageSize = 40;
    return security;
}

// result stays -1 when the session told nothing. The other fields copy the session's failure
// accessors.
struct Outcome {
    int result = -1;
    std::string step;
    std::string reason;
    std::string reply;
    bool authFailed = false;
};

// The session waits 2 s, and PumpUntil allows its default of 10 s. The 30 ms pumped afterwards
// gives a second result time to appear, which the EXPECT_LE then catches.
Outcome Deliver(FakeSmtpServer& server, const SmtpSecurity& security, const char* host = "127.0.0.1") {
    testing::RecordingSession session(2s);
    session.SetSecurity(security);
    testing::Delivery delivery;
    delivery.Start(session, host, server.Port(), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }));
    testing::PumpFor(30ms);
    EXPECT_LE(session.results.size(), 1u);
    return {session.results.empty() ? -1 : session.results[0], session.FailedStep(), session.FailedReason(),
            session.FailedReply(), session.AuthenticationFailed()};
}

// True when any command the server received starts with `prefix`.
bool Sent(const FakeSmtpServer& server, const std::string& prefix) {
    return std::any_of(server.Commands().begin(), server.Commands().end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

class SmtpSecurityTest : public ::testing::Test {
protected:
    // Every session needs the notification window, so it exists before each test.
    void SetUp() override { testing::EnsureNotificationWindow(); }
};

// The EHLO is repeated after TLS starts. CommandsBeforeTls of 2 means only EHLO and STARTTLS
// crossed in clear, so AUTH PLAIN travelled inside TLS.
TEST_F(SmtpSecurityTest, StartTlsThenAuthPlain) {
    FakeSmtpServer server;
    server.tlsContext = Certs().good;
    const Outcome outcome = Deliver(server, Security(SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain));
    ASSERT_EQ(outcome.result, CSMTP::kDelivered) << outcome.step << ": " << outcome.reason;
    const std::string ehlo = "EHLO " + HostName();
    EXPECT_EQ(server.Commands(),
              (std::vector<std::string>{ehlo, "STARTTLS", ehlo, "AUTH PLAIN " + kPlainResponse,
                                        "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>", "DATA", "QUIT"}));
    EXPECT_EQ(server.CommandsBeforeTls(), 2u);
    EXPECT_EQ(server.Data(), "Subject: x\r\n\r\nbody\r\n");
    // An address is no name to announce.
    EXPECT_EQ(server.ServerName(), "");
}

// With implicit TLS the server speaks TLS from the moment of connect, so no command precedes it.
// AUTH LOGIN sends the user and the password as two separate base64 lines.
TEST_F(SmtpSecurityTest, ImplicitTlsThenAuthLogin) {
    FakeSmtpServer server;
    server.tlsContext = Certs().good;
    server.implicitTls = true;
    const Outcome outcome = Deliver(server, Security(SmtpSecurity::kImplicitTls, SmtpSecurity::kAuthLogin));
    ASSERT_EQ(outcome.result, CSMTP::kDelivered) << outcome.step << ": " << outcome.reason;
    EXPECT_EQ(server.Commands(),
              (std::vector<std::string>{"EHLO " + HostName(), "AUTH LOGIN", Base64(kUser), Base64(kPassword),
                                        "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>", "DATA", "QUIT"}));
    EXPECT_EQ(server.CommandsBeforeTls(), 0u);
}

// The fake name server maps both names to 127.0.0.1. SetLookupServers returning 0 is asserted
// before any lookup. The first delivery runs in its own block, so its server is gone before the
// second starts.
TEST_F(SmtpSecurityTest, HostNameIsSentAndChecked) {
    testing::FakeNameServer names;
    names.names["mail.kovax.test"] = {"127.0.0.1"};
    names.names["other.kovax.test"] = {"127.0.0.1"};
    ASSERT_EQ(SetLookupServers(names.Server()), 0);
    {
        FakeSmtpServer server;
        server.tlsContext = Certs().good;
        const Outcome outcome = Deliver(server, Security(SmtpSecurity::kStartTls, SmtpSecurity::kNoAuth), "mail.kovax.test");
        EXPECT_EQ(outcome.result, CSMTP::kDelivered) << outcome.reason;
        // The host name given to Deliver reaches the server as the requested server name.
        EXPECT_EQ(server.ServerName(), "mail.kovax.test");
    }
    FakeSmtpServer server;
    server.tlsContext = Certs().good;
    // other.kovax.test resolves to the same server, but the good certificate does not list that
    // name, so the handshake fails and MAIL is never sent.
    const Outcome outcome = Deliver(server, Security(SmtpSecurity::kStartTls, SmtpSecurity::kNoAuth), "other.kovax.test");
    EXPECT_EQ(outcome.result, CSMTP::kFailed);
    EXPECT_NE(outcome.reason.find("hostname mismatch"), std::string::npos) << outcome.reason;
    EXPECT_FALSE(Sent(server, "MAIL"));
}

// The server has no TLS context. Only authWithoutTls lets AUTH PLAIN go out in clear, and the
// AUTH-over-clear-text case below shows the failure without it.
TEST_F(SmtpSecurityTest, AuthInClearTextOnlyWhenTheAdministratorAllowsIt) {
    SmtpSecurity security = Security(SmtpSecurity::kPlain, SmtpSecurity::kAuthPlain);
    security.authWithoutTls = true;
    FakeSmtpServer server;
    EXPECT_EQ(Deliver(server, security).result, CSMTP::kDelivered);
    EXPECT_TRUE(Sent(server, "AUTH PLAIN " + kPlainResponse));
}

// A declared size of 10000000 still delivers against the fake server's own EHLO reply.
TEST_F(SmtpSecurityTest, SizeWithinTheLimitIsSent) {
    FakeSmtpServer server;
    server.tlsContext = Certs().good;
    SmtpSecurity security = Security(SmtpSecurity::kStartTls, SmtpSecurity::kNoAuth);
    security.messageSize = 10000000;
    EXPECT_EQ(Deliver(server, security).result, CSMTP::kDelivered);
}

// AUTH PLAIN and a message of at least 4 MB, all over STARTTLS. The session waits 30 s and the
// pump allows 60 s, because 4 MB takes far longer than the other cases.
TEST_F(SmtpSecurityTest, LargeMessageOverTlsResumesAfterBlockedSends) {
    std::string message;
    // Lines of "line N", 60 q's and CR LF are added until the size reaches 4 << 20, that is
    // 4194304 bytes.
    for (int i = 0; message.size() < (4 << 20); ++i) message += "line " + std::to_string(i) + std::string(60, 'q') + "\r\n";
    FakeSmtpServer server;
    server.tlsContext = Certs().good;
    testing::RecordingSession session(30s);
    session.SetSecurity(Security(SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain));
    testing::Delivery delivery;
    delivery.Start(session, "127.0.0.1", server.Port(), message);
    ASSERT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }, 60s));
    EXPECT_EQ(session.results, std::vector<int>{CSMTP::kDelivered}) << session.FailedReason();
    // EXPECT_TRUE on == keeps a failure from printing two 4 MB strings.
    EXPECT_TRUE(server.Data() == message);
}

// The expected values list, in order, startTls, authPlain, authLogin, size and sizeLimit. The
// cases show that the first line is never read as an extension and that keywords match regardless
// of case. AUTH=LOGIN counts as LOGIN. A SIZE with no number, a malformed number or an overflowing
// number leaves the limit at 0. Keywords and mechanisms that merely begin with a known word do not
// count.
TEST(EhloCapabilities, ReadsWhatTheDialogueNeeds) {
    struct Case {
        std::vector<std::string> lines;
        EhloCapabilities expected;
    };
    const std::vector<Case> cases = {
        {{"mail.example.test Hello"}, {}},
        // The greeting line names no extension, whatever it says.
        {{"STARTTLS AUTH PLAIN"}, {}},
        {{"greets", "starttls", "Auth login Plain CRAM-MD5", "SIZE 35882577"}, {true, true, true, true, 35882577}},
        {{"greets", "AUTH=LOGIN", "AUTH CRAM-MD5"}, {false, false, true, false, 0}},
        {{"greets", "SIZE"}, {false, false, false, true, 0}},
        {{"greets", "SIZE 12x"}, {false, false, false, true, 0}},
        {{"greets", "SIZE 99999999999999999999999"}, {false, false, false, true, 0}},
        {{"greets", "STARTTLSX", "AUTHPLAIN", "XAUTH PLAIN"}, {}},
        {{"greets", "AUTH PLAINX LOGINX"}, {}},
    };
    for (const Case& c : cases) {
        const EhloCapabilities found = ParseEhloCapabilities(c.lines);
        // The last EHLO line names the case in any failure message.
        SCOPED_TRACE(c.lines.back());
        EXPECT_EQ(found.startTls, c.expected.startTls);
        EXPECT_EQ(found.authPlain, c.expected.authPlain);
        EXPECT_EQ(found.authLogin, c.expected.authLogin);
        EXPECT_EQ(found.size, c.expected.size);
        EXPECT_EQ(found.sizeLimit, c.expected.sizeLimit);
    }
}

// Each way the dialogue must stop: where, why, and that nothing which needed
// the failed step went out after it.
TEST_F(SmtpSecurityTest, RefusalsAndBrokenPromisesFailTheDelivery) {
    const std::string ehlo = "EHLO " + HostName();
    // One way for the dialogue to break, with the step and reason it must report and whether QUIT
    // still goes out.
    struct Case {
        const char* name;
        SSL_CTX* tls;  // the server's certificate; none: it offers no STARTTLS
        bool implicit;
        SmtpSecurity security;
        // Gives the reply that replaces the server's own for a received line. nullopt keeps the
        // default reply.
        std::function<std::optional<FakeReply>(const std::string&)> hook;
        std::string step;
        std::string reasonHas;  // in FailedReason, or in FailedReply when the reason is empty
        bool authFailed;
        // Whether the last command the server saw is QUIT. Cases that fail inside or right after
        // TLS expect none.
        bool quit;
    };
    const auto starttls = Security(SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain);
    const auto login = Security(SmtpSecurity::kStartTls, SmtpSecurity::kAuthLogin);
    // Builds a hook that answers any line starting with `prefix` with the given pieces, and leaves
    // every other line to the server.
    const auto replyTo = [](std::string prefix, std::vector<std::string> pieces) {
        return [prefix, pieces](const std::string& line) -> std::optional<FakeReply> {
            if (line.rfind(prefix, 0) == 0) return FakeReply{pieces};
            return std::nullopt;
        };
    };
    // 101 bytes against the "SIZE 100" that the "SIZE too small" case advertises.
    auto tiny = starttls;
    tiny.messageSize = 101;
    // In "bytes after 220, same packet" the extra line arrives in the same write as the 220, and
    // the failure is reported at STARTTLS. In "next packet" the extra bytes come separately, break
    // the handshake and leave the reason empty, so its empty reasonHas always matches the reply.
    const std::vector<Case> cases = {
        {"EHLO refused", Certs().good, false, starttls, replyTo("EHLO", {"502 5.5.1 no ESMTP here\r\n"}), "EHLO",
         "refused EHLO", false, true},
        {"no STARTTLS offered", nullptr, false, starttls, nullptr, "EHLO", "does not offer STARTTLS", false, true},
        {"STARTTLS refused", Certs().good, false, starttls, replyTo("STARTTLS", {"454 4.7.0 TLS not available\r\n"}),
         "STARTTLS", "454 4.7.0", false, true},
        {"untrusted certificate", Certs().untrusted, false, starttls, nullptr, "the TLS handshake",
         "unable to get local issuer certificate", false, false},
        {"certificate for another address", Certs().otherName, false, starttls, nullptr, "the TLS handshake",
         "IP address mismatch", false, false},
        {"untrusted certificate on the TLS port", Certs().untrusted, true,
         Security(SmtpSecurity::kImplicitTls, SmtpSecurity::kAuthPlain), nullptr, "the TLS handshake",
         "certificate was not accepted", false, false},
        {"bytes after 220, same packet", Certs().good, false, starttls,
         replyTo("STARTTLS", {"220 go ahead\r\n250-AUTH PLAIN\r\n"}), "STARTTLS", "data after its STARTTLS reply", false,
         false},
        {"bytes after 220, next packet", Certs().good, false, starttls, nullptr, "the TLS handshake", "", false, false},
        {"AUTH refused", Certs().good, false, login, replyTo("AUTH LOGIN", {"504 5.5.4 mechanism unknown\r\n"}), "AUTH",
         "refused AUTH LOGIN", false, true},
        {"mechanism not offered", Certs().good, false, starttls,
         replyTo("EHLO", {"250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"}), "EHLO", "does not offer AUTH PLAIN",
         false, true},
        {"AUTH over clear text", nullptr, false, Security(SmtpSecurity::kPlain, SmtpSecurity::kAuthPlain), nullptr,
         "EHLO", "not sent without TLS", false, true},
        {"535 after the password", Certs().good, false, login,
         replyTo(Base64(kPassword), {"535 5.7.8 Error: authentication failed\r\n"}), "AUTH",
         "refused the user name or password", true, true},
        {"535 repeating the password", Certs().good, false, starttls,
         replyTo("AUTH PLAIN", {"535 5.7.8 bad " + kPlainResponse + "\r\n"}), "AUTH", "refused the user name or password",
         true, true},
        {"SIZE too small", Certs().good, false, tiny,
         replyTo("EHLO", {"250-fake.test\r\n250-STARTTLS\r\n250-AUTH PLAIN\r\n250 SIZE 100\r\n"}), "EHLO",
         "larger than the server takes", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmtpServer server;
        server.tlsContext = c.tls;
        server.implicitTls = c.implicit;
        server.hook = c.hook;
        // Only this case sends clear-text bytes in a separate write after the STARTTLS reply.
        if (std::string(c.name) == "bytes after 220, next packet") server.injectAfterStartTls = "250 AUTH PLAIN\r\n";
        const Outcome outcome = Deliver(server, c.security);
        EXPECT_EQ(outcome.result, CSMTP::kFailed);
        EXPECT_EQ(outcome.step, c.step);
        // Uses the server's reply when the session gave no reason of its own.
        const std::string& told = outcome.reason.empty() ? outcome.reply : outcome.reason;
        EXPECT_NE(told.find(c.reasonHas), std::string::npos) << told;
        EXPECT_EQ(outcome.authFailed, c.authFailed);
        // Holds even in "535 repeating the password", where the server's reply contains the PLAIN
        // response itself.
        EXPECT_FALSE(ShowsPassword(outcome.reason + outcome.reply)) << outcome.reply;
        EXPECT_FALSE(Sent(server, "MAIL"));
        EXPECT_EQ(!server.Commands().empty() && server.Commands().back() == "QUIT", c.quit);
        // Nothing of the password before TLS, and nothing at all once TLS failed.
        for (size_t i = 0; i < server.CommandsBeforeTls(); ++i) EXPECT_FALSE(ShowsPassword(server.Commands()[i]));
        // When TLS was never established, no AUTH at all may follow.
        if (c.step == "the TLS handshake" || c.step == "STARTTLS") EXPECT_FALSE(Sent(server, "AUTH"));
    }
}

}  // namespace
}  // namespace kovax::sender
