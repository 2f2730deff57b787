// Submission to a real Postfix as providers run it (scripts/test-servers/postfix
// --submission, started by the test fixture): STARTTLS on 127.0.0.1:10587, TLS
// from the connect on 10465, mail taken only after authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sender/smtp_session.h"
#include "sender/tests/loop_testing.h"
#include "sender/tests/maildir_testing.h"
#include "sender/tests/recording_session.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;

// Builds the CA file path from the state directory exported by the test fixture. If the variable
// is unset, the path becomes plain "/etc/cert.pem", which is why each test first asserts that it
// is set.
std::string CaFile() {
    const char* state = std::getenv("KOVAX_POSTFIX_STATE");
    return std::string(state ? state : "") + "/etc/cert.pem";
}

// Settings for the test account. The password defaults to the correct one unless a test passes
// another.
SmtpSecurity Security(SmtpSecurity::Transport transport, SmtpSecurity::Auth auth, const char* password = "secret") {
    SmtpSecurity security;
    security.transport = transport;
    security.auth = auth;
    security.caFile = CaFile();
    security.user = "testuser";
    security.password = password;
    return security;
}

// A result of -1 means no result arrived within the pump's wait.
struct Sent {
    int result = -1;
    bool authFailed = false;
    std::string reason;
};

// security is taken by value, so filling in messageSize leaves the caller's settings unchanged.
Sent Send(const char* host, uint16_t port, SmtpSecurity security, const std::string& message) {
    testing::EnsureNotificationWindow();
    testing::RecordingSession session(30s);
    // messageSize is always set to the exact length of the message being sent.
    security.messageSize = message.size();
    session.SetSecurity(security);
    testing::Delivery delivery;
    delivery.Start(session, host, port, message, {"receiver@kovax.test"}, "sender@kovax.test");
    // Pumps for up to 60s, waiting for the session's first result.
    EXPECT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }, 60s));
    // reason joins the failed step, the failure reason and the server reply. Tests search it for a
    // reply code, a command name or the session's own refusal text.
    return {session.results.empty() ? -1 : session.results[0], session.AuthenticationFailed(),
            std::string(session.FailedStep()) + ": " + session.FailedReason() + " " + session.FailedReply()};
}

TEST(Submission, JapaneseMailWithAttachmentArrivesByteForByte) {
    // Without the fixture the ports would have no server behind them, so the test stops at once.
    ASSERT_NE(std::getenv("KOVAX_POSTFIX_STATE"), nullptr) << "run through ctest: the fixture starts the server";
    struct Case {
        const char* name;
        const char* host;  // the certificate names both
        uint16_t port;
        SmtpSecurity::Transport transport;
        SmtpSecurity::Auth auth;
    };
    const Case cases[] = {
        {"STARTTLS + AUTH PLAIN", "localhost", 10587, SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain},
        {"implicit TLS + AUTH LOGIN", "127.0.0.1", 10465, SmtpSecurity::kImplicitTls, SmtpSecurity::kAuthLogin},
    };
    // The argument 1 << 20 is 1 MiB.
    const std::string message = testing::JapaneseMailWithAttachment(1 << 20);
    // Other tests deliver into the same Maildir: only copies of this message count.
    const auto copies = [&] {
        size_t count = 0;
        // Each stored file is compared after removing the headers added on delivery, and against
        // the message with LF line ends, because the stored copy differs from the sent CRLF text
        // in exactly those ways.
        for (const std::string& file : testing::DeliveredFiles())
            count += testing::WithoutDeliveryHeaders(testing::Read(file)) == testing::WithLfLineEnds(message);
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies that were already delivered are counted first, so only a new arrival satisfies
        // the check below.
        const size_t before = copies();
        const Sent sent = Send(c.host, c.port, Security(c.transport, c.auth), message);
        ASSERT_EQ(sent.result, CSMTP::kDelivered) << sent.reason;
        // Delivery into the Maildir can lag behind the server's acceptance, so the count is polled
        // for up to 30s.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (copies() < before + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        // Exactly one new copy must appear, not zero and not a duplicate.
        EXPECT_EQ(copies(), before + 1);
    }
}

TEST(Submission, WrongPasswordAndMissingLoginAreRefused) {
    ASSERT_NE(std::getenv("KOVAX_POSTFIX_STATE"), nullptr);
    // A token taken from the clock makes this run's message unique, so it can be looked for among
    // every delivered file.
    const std::string token = "refused-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string message = "Subject: " + token + "\r\n\r\nbody\r\n";
    const Sent wrong = Send("127.0.0.1", 10587, Security(SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain, "wrong"), message);
    EXPECT_EQ(wrong.result, CSMTP::kFailed);
    EXPECT_TRUE(wrong.authFailed) << wrong.reason;
    // The 535 reply code must appear in the reason for the wrong password.
    EXPECT_NE(wrong.reason.find("535"), std::string::npos) << wrong.reason;
    // Without a login the server takes no mail: TLS alone is not enough.
    const Sent anonymous = Send("127.0.0.1", 10587, Security(SmtpSecurity::kStartTls, SmtpSecurity::kNoAuth), message);
    EXPECT_EQ(anonymous.result, CSMTP::kFailed);
    // Without authentication, the failure comes at the recipient step rather than at connect or
    // TLS.
    EXPECT_NE(anonymous.reason.find("RCPT TO"), std::string::npos) << anonymous.reason;
    // The server offers no AUTH before TLS, and the session would not send it there anyway.
    SmtpSecurity clear = Security(SmtpSecurity::kPlain, SmtpSecurity::kAuthPlain);
    const Sent inClear = Send("127.0.0.1", 10587, clear, message);
    EXPECT_EQ(inClear.result, CSMTP::kFailed);
    // The session itself refuses to send AUTH over a connection without TLS, and this text in the
    // reason shows it.
    EXPECT_NE(inClear.reason.find("not sent without TLS"), std::string::npos) << inClear.reason;
    // The short pause gives the server time to store anything it had wrongly accepted before the
    // delivered files are scanned for the token.
    std::this_thread::sleep_for(200ms);
    for (const std::string& file : testing::DeliveredFiles())
        EXPECT_EQ(testing::Read(file).find(token), std::string::npos) << file;
}

}  // namespace
}  // namespace kovax::sender
