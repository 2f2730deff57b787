/*
 * Runs CSMTP sessions without security settings against FakeSmtpServer through the event loop. The
 * fixture owns a server, a Delivery holding the message file and recipients, and a
 * RecordingSession that waits 2 s. Deliver starts the session, pumps until a result arrives, then
 * pumps 30 ms more and checks that exactly one result was told. The server's hook and greeting
 * replace its replies to steer each case, and its Commands() and Data() show what the session
 * sent. The free-standing tests build their own server, Delivery and session.
 */
#include "sender/smtp_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sender/tests/fake_smtp_server.h"
#include "sender/tests/loop_testing.h"
#include "sender/tests/recording_session.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSmtpServer;

using TestSession = testing::RecordingSession;

// The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
// NUL-terminated. It is the name expected after HELO.
std::string HostName() {
    char host[80] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// One delivery of `message` (CR LF lines, as the composer writes its file)
// through the fake server.
class SmtpSession : public ::testing::Test {
protected:
    void SetUp() override { testing::EnsureNotificationWindow(); }

    // Runs the session to its end; the result, or -1 when none came in time.
    int Deliver(const std::string& message, const std::vector<std::string>& to = {"b@example.test"}) {
        return Deliver(session, message, to);
    }
    // Accepts a session with a different wait. It returns -1 when no result arrived within the 60
    // s pump.
    int Deliver(TestSession& through, const std::string& message,
                const std::vector<std::string>& to = {"b@example.test"}) {
        delivery.Start(through, "127.0.0.1", server.Port(), message, to);
        EXPECT_TRUE(testing::PumpUntil([&] { return !through.results.empty(); }, 60s));
        // The result is told once, and the session leaves nothing open.
        testing::PumpFor(30ms);
        EXPECT_EQ(through.results.size(), 1u);
        return through.results.empty() ? -1 : through.results[0];
    }

    // Matches whole commands exactly, not by prefix.
    bool Sent(const std::string& command) const {
        const auto& c = server.Commands();
        return std::find(c.begin(), c.end(), command) != c.end();
    }

    // Members are destroyed in reverse order, so the session and the Delivery go before the server
    // they talk to.
    FakeSmtpServer server;
    testing::Delivery delivery;
    TestSession session{2s};
};

// No security is set, so the session greets with HELO. Each line that starts with a dot gets one
// more: ".", "..two" and ".x" arrive as "..", "...two" and "..x".
TEST_F(SmtpSession, DeliversWithDotStuffing) {
    const std::string message =
        "Subject: test\r\n\r\nfirst\r\n.\r\n..two\r\n.x\r\nlast\r\n";
    ASSERT_EQ(Deliver(message, {"to@example.test", "cc@example.test"}), CSMTP::kDelivered);
    EXPECT_EQ(server.Commands(),
              (std::vector<std::string>{"HELO " + HostName(), "MAIL FROM:<a@example.test>",
                                        "RCPT TO:<to@example.test>", "RCPT TO:<cc@example.test>", "DATA",
                                        "QUIT"}));
    EXPECT_EQ(server.Data(), "Subject: test\r\n\r\nfirst\r\n..\r\n...two\r\n..x\r\nlast\r\n");
}

// An empty file sends nothing between DATA and the final dot.
TEST_F(SmtpSession, EmptyMessageSendsOnlyTheDot) {
    ASSERT_EQ(Deliver(""), CSMTP::kDelivered);
    EXPECT_EQ(server.Data(), "");
}

// Refusals and failures: which reply comes where, and whether QUIT follows.
TEST(SmtpSessionFailures, EachRefusalFailsTheDelivery) {
    // Each case refuses or breaks one step. Two recipients let a single RCPT refusal fail the
    // whole delivery.
    struct Case {
        const char* name;
        std::optional<FakeReply> greeting;
        std::string refusedLine;  // the line whose reply is replaced
        FakeReply reply;
        bool quit;
        std::string lastCommandBeforeQuit;
    };
    // A 554 greeting leaves no commands at all. A 554 to the final dot shows up as DATA being the
    // last command, because the data lines are not among the commands. The case that closes after
    // HELO expects no QUIT.
    const std::vector<Case> cases = {
        {"554 greeting", FakeReply{{"554 go away\r\n"}}, "", {}, false, ""},
        {"4xx to MAIL", std::nullopt, "MAIL FROM:<a@example.test>", {{"451 later\r\n"}}, true,
         "MAIL FROM:<a@example.test>"},
        {"550 for one RCPT", std::nullopt, "RCPT TO:<c@example.test>", {{"550 no such user\r\n"}}, true,
         "RCPT TO:<c@example.test>"},
        {"250 to DATA", std::nullopt, "DATA", {{"250 what\r\n"}}, true, "DATA"},
        {"refused data", std::nullopt, ".", {{"554 rejected\r\n"}}, true, "DATA"},
        {"closed after HELO", std::nullopt, "HELO " + HostName(), {{}, true}, false, "HELO " + HostName()},
        {"1xx to HELO", std::nullopt, "HELO " + HostName(), {{"150 odd\r\n"}}, true, "HELO " + HostName()},
    };
    testing::EnsureNotificationWindow();
    for (const Case& c : cases) {
        FakeSmtpServer server;
        if (c.greeting) server.greeting = *c.greeting;
        // Captures the case by reference. The hook is used only while this loop turn's server
        // lives.
        server.hook = [&](const std::string& line) -> std::optional<FakeReply> {
            if (line == c.refusedLine) return c.reply;
            return std::nullopt;
        };
        TestSession session(2s);
        testing::Delivery delivery;
        delivery.Start(session, "127.0.0.1", server.Port(), "Subject: x\r\n\r\nbody\r\n",
                       {"b@example.test", "c@example.test"});
        ASSERT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); })) << c.name;
        testing::PumpFor(30ms);
        EXPECT_EQ(session.results, std::vector<int>{CSMTP::kFailed}) << c.name;
        std::vector<std::string> commands = server.Commands();
        // QUIT is dropped before the check, so the last real command is compared. An empty list
        // compares as "".
        const bool quit = !commands.empty() && commands.back() == "QUIT";
        EXPECT_EQ(quit, c.quit) << c.name;
        if (quit) commands.pop_back();
        EXPECT_EQ(commands.empty() ? "" : commands.back(), c.lastCommandBeforeQuit) << c.name;
    }
}

TEST_F(SmtpSession, MultiLineRepliesCountOnceHoweverTheyAreSplit) {
    // The greeting byte by byte, a HELO reply cut inside its lines.
    const std::string greeting = "220-fake.test\r\n220-more text\r\n220 ready\r\n";
    // The greeting arrives in 42 one-byte pieces. The HELO reply is cut inside the "250" codes of
    // its lines.
    server.greeting.pieces.clear();
    for (const char c : greeting) server.greeting.pieces.push_back(std::string(1, c));
    server.hook = [](const std::string& line) -> std::optional<FakeReply> {
        if (line.rfind("HELO ", 0) == 0) return FakeReply{{"25", "0-fake.test\r\n25", "0-SIZE\r\n250 HELP\r\n"}};
        return std::nullopt;
    };
    ASSERT_EQ(Deliver("x\r\n"), CSMTP::kDelivered);
    // A reply counted twice would push the session out of step, and the command count would no
    // longer be five.
    EXPECT_EQ(server.Commands().size(), 5u);  // HELO, MAIL, RCPT, DATA, QUIT: each reply counted once
}

// 998 characters plus CR LF make 1000 bytes, SMTP's line limit, and are sent unchanged.
TEST_F(SmtpSession, LineOf998IsSent) {
    const std::string longest(998, 'a');
    ASSERT_EQ(Deliver("x\r\n" + longest + "\r\n"), CSMTP::kDelivered);
    EXPECT_EQ(server.Data(), "x\r\n" + longest + "\r\n");
}

// The line of 999 characters is found only after DATA, and the session then stops without QUIT and
// reports EMSGSIZE.
TEST_F(SmtpSession, LineOf999FailsWithoutQuit) {
    ASSERT_EQ(Deliver("x\r\n" + std::string(999, 'a') + "\r\n"), CSMTP::kFailed);
    EXPECT_TRUE(Sent("DATA"));
    EXPECT_FALSE(Sent("QUIT"));
    EXPECT_EQ(session.LastError(), EMSGSIZE);
}

TEST_F(SmtpSession, SilentServerEndsAfterTheWait) {
    server.hook = [](const std::string& line) -> std::optional<FakeReply> {
        // An empty reply to DATA means the server never answers, so only the session's 300 ms wait
        // ends the delivery, with ETIMEDOUT.
        if (line == "DATA") return FakeReply{};
        return std::nullopt;
    };
    TestSession quick(300ms);
    const auto start = std::chrono::steady_clock::now();
    delivery.Start(quick, "127.0.0.1", server.Port(), "x\r\n");
    ASSERT_TRUE(testing::PumpUntil([&] { return !quick.results.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(quick.results, std::vector<int>{CSMTP::kFailed});
    EXPECT_EQ(quick.LastError(), ETIMEDOUT);
}

TEST_F(SmtpSession, ReplyLineLongerThanTheBufferFails) {
    server.hook = [](const std::string& line) -> std::optional<FakeReply> {
        // 600 characters with no line end: the session fails with EMSGSIZE before DATA.
        if (line.rfind("MAIL", 0) == 0) return FakeReply{{"250 " + std::string(600, 'x')}};
        return std::nullopt;
    };
    ASSERT_EQ(Deliver("x\r\n"), CSMTP::kFailed);
    EXPECT_EQ(session.LastError(), EMSGSIZE);
    EXPECT_FALSE(Sent("DATA"));
}

TEST_F(SmtpSession, LargeMessageResumesAfterBlockedSends) {
    std::string message;
    for (int i = 0; message.size() < (4 << 20); ++i) message += "line " + std::to_string(i) + std::string(60, 'q') + "\r\n";
    // The fake server takes 4 MB in before it answers the final dot: on a
    // loaded machine that is more than the two seconds the other cases wait.
    TestSession patient{30s};
    ASSERT_EQ(Deliver(patient, message), CSMTP::kDelivered);
    // EXPECT_TRUE on == avoids printing 4 MB strings on a failure.
    EXPECT_TRUE(server.Data() == message);
}

TEST_F(SmtpSession, UnreachableServerFails) {
    // The listener closes when the lambda returns, leaving a port with nothing listening, so the
    // connect is refused.
    const uint16_t closedPort = [] {
        testing::Listener gone;
        return gone.Port();
    }();
    delivery.Start(session, "127.0.0.1", closedPort, "x\r\n");
    ASSERT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }));
    EXPECT_EQ(session.results, std::vector<int>{CSMTP::kFailed});
    EXPECT_EQ(session.LastError(), ECONNREFUSED);
}

TEST_F(SmtpSession, AddressWithALineBreakIsNotSent) {
    // The CR LF inside the address is found before any command is sent, not even HELO.
    ASSERT_EQ(Deliver("x\r\n", {"b@example.test>\r\nRCPT TO:<c@example.test"}), CSMTP::kFailed);
    EXPECT_TRUE(server.Commands().empty());
}

TEST_F(SmtpSession, AbortWhileWaitingTellsCancelled) {
    // An empty greeting keeps the session waiting. Abort tells kCancelled at once, with no pumping
    // in between.
    server.greeting = FakeReply{};
    delivery.Start(session, "127.0.0.1", server.Port(), "x\r\n");
    testing::PumpFor(50ms);
    session.Abort(true);
    EXPECT_EQ(session.results, std::vector<int>{CSMTP::kCancelled});
    session.Abort(true);  // a finished session ignores it
    EXPECT_EQ(session.results.size(), 1u);
}

TEST_F(SmtpSession, WindowVariantPostsTheResult) {
    // Records every message posted to the window.
    struct Work : Window {
        intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override {
            seen.push_back({message, wParam, lParam});
            return 0;
        }
        std::vector<std::tuple<unsigned, uintptr_t, intptr_t>> seen;
    } work;
    // The window, message number and wParam given here come back with the result in lParam.
    CSMTPWindow posting(&work, kWmUser, 0, 2s);
    delivery.Start(posting, "127.0.0.1", server.Port(), "x\r\n");
    ASSERT_TRUE(testing::PumpUntil([&] { return !work.seen.empty(); }));
    EXPECT_EQ(work.seen[0], std::make_tuple(kWmUser, uintptr_t(0), intptr_t(CSMTP::kDelivered)));
}

using SmtpSessionDeathTest = SmtpSession;

// The invalid first character "x" in the HELO reply ends the process with exit code 1 and the
// fatal message.
TEST_F(SmtpSessionDeathTest, InvalidReplyCharacterEndsTheProgram) {
    // The threadsafe death-test style re-executes the test binary for the child that is expected
    // to exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.hook = [](const std::string& line) -> std::optional<FakeReply> {
        if (line.rfind("HELO", 0) == 0) return FakeReply{{"x50 what\r\n"}};
        return std::nullopt;
    };
    EXPECT_EXIT(Deliver("x\r\n"), ::testing::ExitedWithCode(1),
                "^Winsock Classes Fatal Error: Invalid SMTP reply received in CSMTP\\.\n$");
}

}  // namespace
}  // namespace kovax::sender
